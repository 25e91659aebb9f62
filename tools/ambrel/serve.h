// `ambrel serve`, built on native systems only (its HTTP library is native).
#pragma once

int RunServe(int argc, char** argv);
