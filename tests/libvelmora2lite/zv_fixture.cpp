#include "zv_fixture.h"
#include "test_files.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace zvt {

// ctest runs the cases of one program as parallel processes: each process
// gets its own scratch directory.
std::string work_dir()
{
    static std::string dir;
    if (dir.empty()) {
        std::string path = std::string(ZV_TEST_WORK_DIR) + "/p" + std::to_string(getpid());
        if (system(("mkdir -p '" + path + "'").c_str()) != 0)
            abort();
        dir = path;
    }
    return dir;
}

std::string work_path(const std::string &name)
{
    return work_dir() + "/" + name;
}

int run(const std::string &command)
{
    std::string full = "cd '" + work_dir() + "' && (" + command + ") >>cmd.log 2>&1";
    int status = system(full.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture(const std::string &command)
{
    std::string full = "cd '" + work_dir() + "' && (" + command + ") 2>>cmd.log";
    FILE *p = popen(full.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

Bytes read_file(const std::string &path)
{
    return test_files::read_file(path);
}

void write_file(const std::string &path, const Bytes &data)
{
    test_files::write_file(path, data.data(), data.size());
}

void write_file(const std::string &path, const std::string &data)
{
    test_files::write_file(path, data.data(), data.size());
}

Bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out)
        b = (unsigned char)rng();
    return out;
}

std::string hex(const Bytes &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string pki_dir()
{
    static std::string dir;
    if (dir.empty()) {
        // One PKI for all test programs; make_pki.sh serialises its makers.
        std::string out = ZV_TEST_PKI_DIR;
        if (run(std::string("bash '") + ZV_TEST_SOURCE_DIR + "/make_pki.sh' '" + ZV_DEV_DIR + "' '" +
                out + "'") != 0)
            return "";
        dir = out;
    }
    return dir;
}

Bytes make_token(const std::string &args)
{
    static int serial = 0;
    std::string out = work_path("token-" + std::to_string(serial++) + ".bin");
    std::string cmd = "cd '" + pki_dir() + "' && python3 '" + ZV_TEST_SOURCE_DIR +
                      "/make_token.py' --out '" + out + "' " + args;
    if (run(cmd) != 0)
        return Bytes();
    return read_file(out);
}

Bytes token_area(const Bytes &image)
{
    Bytes area(0x11000, 0);
    for (size_t i = 0; i < image.size() && i < area.size(); i++)
        area[i] = image[i];
    return area;
}

}  // namespace zvt
