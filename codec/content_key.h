// The key text that scrambles every package stream, content and settings
// alike. The authoring side and the reader must use the same text.
#pragma once

// The fixed key constant in uppercase hexadecimal without leading zeros (one
// to eight characters of 0-9 and A-F). Built once per process; the text lives
// as long as the process.
const char* ContentKey();
