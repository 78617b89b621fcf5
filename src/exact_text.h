#pragma once
// Numbers in refusal messages: the shortest text that reads back as the value, so that two
// values that differ (an NA a hair above its bound) never print alike.

#include <charconv>
#include <string>

inline std::string exact_text(double value)
{
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}
