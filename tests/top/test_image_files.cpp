/*
 * Tests that writeBinaryImage stores a view's doubles as raw bytes in C index order, whatever the
 * view's strides, and that readBinaryImage fills a view the same way. The fixture gives each test
 * a fresh temporary directory and deletes it afterwards. raw_values and write_raw read and write
 * files without using the code under test, so the byte layout is checked directly. The tests also
 * cover empty images, byte counts that do not match, files that cannot be opened, short reads,
 * failed writes, and fileExists.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "ImageFiles.h"
#include "array/container.h"
#include "support/check_failure.h"

namespace {

namespace fs = std::filesystem;

class ImageFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable
        // buffer; if creation fails, the ASSERT stops the test before anything uses dir_.
        std::string pattern = (fs::temp_directory_path() / "korvane-images-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // remove_all deletes the directory together with every file the test wrote into it.
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The file's doubles, read independently of the code under test.
    static std::vector<double> raw_values(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        // Reads the whole file unformatted; binary mode keeps the platform from translating any
        // bytes.
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Integer division drops a trailing partial double; the EXPECT below reports that
        // remainder instead of hiding it.
        std::vector<double> values(bytes.size() / sizeof(double));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
        EXPECT_EQ(bytes.size() % sizeof(double), 0u);
        return values;
    }

    static void write_raw(const std::string& file, const std::vector<double>& values)
    {
        std::ofstream out(file, std::ios::binary);
        // Each double takes 8 bytes, so six values make a 48-byte file.
        out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 8));
    }

    fs::path dir_;
};

TEST_F(ImageFiles, RoundTripInCOrder)
{
    // Each value is 10 * i + j + 0.5, so (1, 2) holds 12.5 and the 2 x 3 image fills 6 * 8 = 48
    // bytes.
    ArrayND<double, 2> image(2, 3);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) image(i, j) = 10 * i + j + 0.5;
    const std::string file = path("image.raw");
    writeBinaryImage(file, image.view());
    EXPECT_EQ(fs::file_size(file), 48u);
    // In C order the last index varies fastest, so row 0 comes first and then row 1.
    EXPECT_EQ(raw_values(file), (std::vector<double>{0.5, 1.5, 2.5, 10.5, 11.5, 12.5}));

    ArrayND<double, 2> back(2, 3);
    readBinaryImage(file, back.view());
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(back(i, j), image(i, j));

    // The same file is a 3-D stack of one plane per row.
    ArrayND<double, 3> stack(2, 3, 1);
    // Only the total count matters, 2 * 3 * 1 = 6 doubles, so the sixth value 12.5 lands at (1, 2,
    // 0).
    readBinaryImage(file, stack.view());
    EXPECT_EQ(stack(1, 2, 0), 12.5);
}

TEST_F(ImageFiles, StridedViews)
{
    // Writing through a transposed view stores the transpose in C order.
    ArrayND<double, 3> cube(2, 3, 4);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k) cube(i, j, k) = 100 * i + 10 * j + k;
    // With shape (4, 3, 2) and strides (1, 4, 12), element (k, j, i) sits at k + 4j + 12i, which
    // is cube(i, j, k) in the 2 x 3 x 4 C-ordered cube.
    const ViewND<const double, 3> transposed(cube.data(), shape(4, 3, 2), shape(1, 4, 12));
    const std::string file = path("transposed.raw");
    writeBinaryImage(file, transposed);
    const std::vector<double> values = raw_values(file);
    ASSERT_EQ(values.size(), 24u);
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 2; ++i) EXPECT_EQ(values[(k * 3 + j) * 2 + i], cube(i, j, k));

    // Reading into a transposed view of a zeroed cube restores the original.
    ArrayND<double, 3> restored(2, 3, 4);
    readBinaryImage(file, ViewND<double, 3>(restored.data(), shape(4, 3, 2), shape(1, 4, 12)));
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k) EXPECT_EQ(restored(i, j, k), cube(i, j, k));

    // A column of a larger array, written as a 1-D image and read back into another column.
    ArrayND<double, 2> table(4, 5);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 5; ++j) table(i, j) = 10 * i + j;
    const std::string column_file = path("column.raw");
    // The column view steps 5 doubles between rows and holds 10 * i + 1.
    writeBinaryImage(column_file, table(All, 1));
    EXPECT_EQ(raw_values(column_file), (std::vector<double>{1, 11, 21, 31}));

    ArrayND<double, 2> target(4, 5);
    target.fill(-1);
    // Only column 3 may change; the -1 fill shows that no neighbouring column was written.
    readBinaryImage(column_file, target(All, Range{3, 4}));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_EQ(target(i, j), j == 3 ? 10 * i + 1 : -1);

    // A 2-D view whose last axis has stride 4: plane k = 1 of a 2 x 3 x 4 cube.
    ArrayND<double, 3> planes(2, 3, 4);
    planes.fill(-1);
    write_raw(path("plane.raw"), {1, 2, 3, 4, 5, 6});
    // The 2 x 3 view steps 12 and 4 doubles, so the six file values go to (i, j, 1) as 3i + j + 1.
    readBinaryImage(path("plane.raw"), planes(All, All, 1));
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k) EXPECT_EQ(planes(i, j, k), k == 1 ? 3 * i + j + 1 : -1);
}

TEST_F(ImageFiles, EmptyImages)
{
    ArrayND<double, 2> none(0, 3);
    const std::string file = path("empty.raw");
    // An empty view still creates the file, with zero bytes, and reading that file back into the
    // view succeeds.
    writeBinaryImage(file, none.view());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    readBinaryImage(file, none.view());

    // A view with an extent 0 expects an empty file.
    const std::string six = path("six.raw");
    write_raw(six, {1, 2, 3, 4, 5, 6});
    // 2 * 3 * 0 elements expect 0 bytes, so the 48-byte file is rejected.
    EXPECT_RUNTIME_ERROR(readBinaryImage(six, ArrayND<double, 3>(2, 3, 0).view()),
                         "file " + six + " has invalid size, expecting 0 bytes");
}

TEST_F(ImageFiles, ReadFailuresLeaveTheViewUnchanged)
{
    const std::string file = path("six.raw");
    write_raw(file, {1, 2, 3, 4, 5, 6});
    ArrayND<double, 2> image(2, 4);
    image.fill(-1);
    // A 2 x 4 view expects 8 * 8 = 64 bytes and a 100 x 100 view expects 80000; the file holds 48.
    EXPECT_RUNTIME_ERROR(readBinaryImage(file, image.view()), "file " + file + " has invalid size, expecting 64 bytes");
    EXPECT_RUNTIME_ERROR(readBinaryImage(file, ArrayND<double, 2>(100, 100).view()),
                         "file " + file + " has invalid size, expecting 80000 bytes");
    const std::string missing = path("missing.raw");
    EXPECT_RUNTIME_ERROR(readBinaryImage(missing, image.view()), "failed to open for reading: " + missing);
    // A total of -8 means the eight -1 entries are all still in place, so no failed read wrote
    // into the view.
    EXPECT_EQ(image.sum(0), -8);

    // Sizes of 4 GiB and more are counted in 64 bits; the view is never touched.
    const ViewND<double, 3> huge(nullptr, shape(1 << 14, 1 << 14, 2), shape(1 << 15, 2, 1));
    // 2^14 * 2^14 * 2 doubles * 8 bytes = 2^32, which wraps to 0 in 32 bits; the null data pointer
    // shows the size check runs before any write.
    EXPECT_RUNTIME_ERROR(readBinaryImage(file, huge), "file " + file + " has invalid size, expecting 4294967296 bytes");

    const ViewND<double, 3> negative(nullptr, shape(-1, 2, 3), shape(6, 3, 1));
    // Getting length_error rather than the open failure for the missing file shows the negative
    // extent is rejected before the file is opened.
    EXPECT_THROW(readBinaryImage(missing, negative), std::length_error);
}

TEST_F(ImageFiles, ShortReadIsAnError)
{
    // sysfs files claim a size of one page but deliver far fewer bytes.
    const std::string file = "/sys/devices/system/cpu/online";
    std::ifstream probe(file, std::ios::binary | std::ios::ate);
    // 512 doubles are 4096 bytes, so the size check passes and only the read itself comes up
    // short.
    if (!probe.is_open() || probe.tellg() != std::streampos(4096)) GTEST_SKIP() << "no sysfs file of page size";
    ArrayND<double, 2> image(512, 1);
    image.fill(-1);
    EXPECT_RUNTIME_ERROR(readBinaryImage(file, image.view()), "failed to read: " + file);
    EXPECT_EQ(image.sum(0), -512);
}

TEST_F(ImageFiles, WriteFailures)
{
    ArrayND<double, 1> line(4);
    const std::string unreachable = path("no-such-dir/image.raw");
    // The parent directory does not exist, so opening fails and no file is left behind.
    EXPECT_RUNTIME_ERROR(writeBinaryImage(unreachable, line.view()), "failed to open for writing: " + unreachable);
    EXPECT_FALSE(fs::exists(unreachable));

    // /dev/full opens but refuses every byte, like a full disk.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    EXPECT_RUNTIME_ERROR(writeBinaryImage("/dev/full", line.view()), "failed to write: /dev/full");
    ArrayND<double, 3> stack(64, 64, 4);
    // 64 * 64 * 4 * 8 = 131072 bytes; a larger payload must report the failed write in the same
    // way as the 32-byte one.
    EXPECT_RUNTIME_ERROR(writeBinaryImage("/dev/full", stack.view()), "failed to write: /dev/full");
}

TEST_F(ImageFiles, FileExists)
{
    const std::string file = path("exists.raw");
    EXPECT_FALSE(fileExists(file));
    // A three-element image makes the file exist; a path under a missing directory reports false.
    writeBinaryImage(file, ArrayND<double, 1>(3).view());
    EXPECT_TRUE(fileExists(file));
    EXPECT_FALSE(fileExists(path("no-such-dir/exists.raw")));
}

} // namespace
