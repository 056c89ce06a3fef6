#pragma once

class ZBasicBuffer;
struct IReportMessageParams;

// Appends the whole file at path to bytes, which should wipe its memory: a
// key file holds an encrypted private key. A failure resets report to the
// platform's error, or to ZUTILS_E_KEY_FILE_TOO_LARGE for a file of more
// than 4294967295 bytes.
bool ZReadKeyFile(const wchar_t* path, ZBasicBuffer& bytes, IReportMessageParams* report);
