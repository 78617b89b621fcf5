#pragma once
// Raw image files: headerless float64 values in C order, exactly the view's elements.

#include <string>

#include "array/container.h"

// Fills the view from the file, which must hold exactly 8 bytes per element.
void readBinaryImage(const std::string& path, ViewND<double, 3> image);
// The file read as extents (d0, d1, 1).
void readBinaryImage(const std::string& path, ViewND<double, 2> image);

// Writes the view's elements in C order, replacing the file.
void writeBinaryImage(const std::string& path, ViewND<const double, 3> image);
void writeBinaryImage(const std::string& path, ViewND<const double, 2> image);
void writeBinaryImage(const std::string& path, ViewND<const double, 1> image);

// True when the file can be opened for reading.
bool fileExists(const std::string& path);
