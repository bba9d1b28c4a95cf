// Test helpers for the token library: running openssl and coreutils,
// reading and writing files in the test's work directory.
#ifndef ZV_FIXTURE_H
#define ZV_FIXTURE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zvt {

using Bytes = std::vector<unsigned char>;

// The test program's own scratch directory (created on first use).
std::string work_dir();
std::string work_path(const std::string &name);

// Runs a shell command in the work directory; returns its exit status.
int run(const std::string &command);
// Runs a shell command in the work directory and returns its standard output.
std::string capture(const std::string &command);

Bytes read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &data);
void write_file(const std::string &path, const std::string &data);
Bytes random_bytes(size_t n, uint32_t seed);
std::string hex(const Bytes &data);

// The test PKI (make_pki.sh) over the build's development CA, made once per
// program in the work directory; returns its directory.
std::string pki_dir();
// Builds a token with make_token.py; `args` are its options, with paths of
// the PKI relative to the PKI directory. Empty on failure.
Bytes make_token(const std::string &args);
// A whole token area: the image followed by zero bytes up to 0x11000.
Bytes token_area(const Bytes &image);

}  // namespace zvt

#endif
