// The subcommands of the ambrel tool. Each takes the arguments after its name
// and returns the process exit status.
#pragma once

int RunGet(int argc, char** argv);
int RunRoundTrip(int argc, char** argv);
int RunLs(int argc, char** argv);
int RunCat(int argc, char** argv);
int RunExtract(int argc, char** argv);
int RunPack(int argc, char** argv);
#ifdef AMBREL_HAVE_SEARCH
int RunSearch(int argc, char** argv);
#endif
#ifdef AMBREL_HAVE_SERVE
// Built on native systems only: its HTTP library is native.
int RunServe(int argc, char** argv);
int RunOpen(int argc, char** argv);
#endif
