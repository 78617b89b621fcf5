#include "ImageFiles.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

template <class T>
ViewND<T, 3> as_rank3(ViewND<T, 2> image)
{
    return ViewND<T, 3>(image.data(), shape(image.size(0), image.size(1), 1),
                        shape(image.strides()[0], image.strides()[1], 1));
}

} // namespace

void readBinaryImage(const std::string& path, ViewND<double, 3> image)
{
    const int d0 = image.size(0);
    const int d1 = image.size(1);
    const int d2 = image.size(2);
    // 64-bit, so that files of 2 GB and more are measured correctly.
    const std::int64_t count = std::int64_t{d0} * d1 * d2;
    std::vector<double> buffer;
    // The buffer refuses a negative size before the file is touched; it is filled only once
    // the file is known to match, so a wrong file costs no allocation.
    if (count < 0) buffer.reserve(static_cast<std::size_t>(count));

    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open()) throw std::runtime_error("failed to open for reading: " + path);
    const std::int64_t bytes = 8 * count;
    if (static_cast<std::int64_t>(file.tellg()) != bytes)
        throw std::runtime_error("file " + path + " has invalid size, expecting " + std::to_string(bytes) + " bytes");
    buffer.resize(static_cast<std::size_t>(count));
    file.seekg(0);
    // The file may have shrunk since it was measured.
    if (bytes > 0 && (!file.read(reinterpret_cast<char*>(buffer.data()), bytes) || file.gcount() != bytes))
        throw std::runtime_error("failed to read: " + path);

    if (d0 > 0 && d1 > 0 && d2 > 0) {
        const double* row = buffer.data();
        for (int i = 0; i < d0; ++i) {
            for (int j = 0; j < d1; ++j, row += d2) {
                if (image.strides()[2] == 1)
                    std::memcpy(&image(i, j, 0), row, sizeof(double) * static_cast<std::size_t>(d2));
                else
                    for (int k = 0; k < d2; ++k) image(i, j, k) = row[k];
            }
        }
    }
}

void readBinaryImage(const std::string& path, ViewND<double, 2> image)
{
    readBinaryImage(path, as_rank3(image));
}

void writeBinaryImage(const std::string& path, ViewND<const double, 3> image)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) throw std::runtime_error("failed to open for writing: " + path);
    iterate_nd(image.shape(), [&](const fixed_vector<int, 3>& i) {
        file.write(reinterpret_cast<const char*>(image.offset(i)), sizeof(double));
    });
    // A full disk shows only when the buffer is flushed.
    file.close();
    if (file.fail()) throw std::runtime_error("failed to write: " + path);
}

void writeBinaryImage(const std::string& path, ViewND<const double, 2> image)
{
    writeBinaryImage(path, as_rank3(image));
}

void writeBinaryImage(const std::string& path, ViewND<const double, 1> image)
{
    writeBinaryImage(path, ViewND<const double, 3>(image.data(), shape(image.size(0), 1, 1),
                                                   shape(image.strides()[0], 1, 1)));
}

bool fileExists(const std::string& path)
{
    std::ifstream file(path);
    return file.is_open();
}
