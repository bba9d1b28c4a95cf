// Test fixture of the screen's tests: an emulated root with the built resources
// (/res/images), the memory display's frame directory and helpers to read frames.
#pragma once

#include <gtest/gtest.h>
#include <platform/minui.h>

#include <ftw.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

struct frame {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;

    // 0xRRGGBB of the pixel at (x, y).
    unsigned int at(int x, int y) const
    {
        size_t i = ((size_t)y * (size_t)width + (size_t)x) * 3;
        return (unsigned)rgb[i] << 16 | (unsigned)rgb[i + 1] << 8 | rgb[i + 2];
    }
    // Pixels of colour rgb in [x0, x1) x [y0, y1).
    int count(unsigned int colour, int x0, int y0, int x1, int y1) const
    {
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++)
                n += at(x, y) == colour;
        return n;
    }
};

static inline bool read_frame(const std::string &path, frame *out)
{
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    out->width = (int)image.width;
    out->height = (int)image.height;
    out->rgb.assign(PNG_IMAGE_SIZE(image), 0);
    bool ok = png_image_finish_read(&image, NULL, out->rgb.data(), 0, NULL) != 0;
    png_image_free(&image);
    return ok;
}

static inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

class ScreenRoot : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        char dir[] = "/tmp/airflash-screen-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        mkdir((root + "/res").c_str(), 0755);
        ASSERT_EQ(0, symlink(TEST_BINARY_DIR "/res/images", (root + "/res/images").c_str()));
        mkdir((root + "/tmp").c_str(), 0755);
        mkdir((root + "/tmp/screen").c_str(), 0755);
        setenv("AIRFLASH_ROOT", root.c_str(), 1);
    }

    void TearDown() override
    {
        nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    std::string path(const char *fixed) const { return root + fixed; }

    // The frame last flipped (the memory display writes it on its own thread).
    frame latest() const
    {
        gr_flip_wait();
        frame f;
        EXPECT_TRUE(read_frame(path("/tmp/screen/latest.png"), &f));
        return f;
    }
};
