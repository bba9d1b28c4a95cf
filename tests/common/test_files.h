// File and shell helpers of the test programs: whole files and byte ranges read and
// written, temporary directories, shell commands and their output. Header only; the
// test folders that use it have tests/common on their include path.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test_files {

inline int sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

// The command's standard output without its trailing newlines and spaces.
inline std::string sh_out(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == NULL)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A new directory /tmp/TAG_XXXXXX, or "" when it cannot be made.
inline std::string make_temp_dir(const char *tag)
{
    std::string t = std::string("/tmp/") + tag + "_XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == NULL)
        return "";
    return buf.data();
}

inline std::vector<unsigned char> read_file_at(const std::string &path, uint64_t off, size_t len)
{
    std::vector<unsigned char> out(len);
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = fd < 0 ? -1 : pread(fd, out.data(), len, (off_t)off);
    if (fd >= 0)
        close(fd);
    out.resize(n < 0 ? 0 : (size_t)n);
    return out;
}

inline bool write_file_at(const std::string &path, uint64_t off, const void *data, size_t len)
{
    int fd = open(path.c_str(), O_WRONLY);
    ssize_t n = fd < 0 ? -1 : pwrite(fd, data, len, (off_t)off);
    bool ok = fd >= 0 && n == (ssize_t)len && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

inline bool write_file(const std::string &path, const void *data, size_t len)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == NULL)
        return false;
    // An empty file may come with a null buffer, which fwrite must not be given
    // (the sanitizer build aborts on it).
    bool ok = len == 0 || fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

// The whole file; empty when it cannot be read.
inline std::vector<unsigned char> read_file(const std::string &path)
{
    std::vector<unsigned char> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL)
        return out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

inline std::string read_text(const std::string &path)
{
    std::vector<unsigned char> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace test_files
