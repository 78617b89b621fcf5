#pragma once
// Sizes formed at 64-bit width before they become the int32 extents of an array, and the
// refusal of those that no array can hold.

#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>

// The first element count that no array holds: extents and offsets are 32-bit signed.
inline constexpr std::int64_t array_element_limit = std::int64_t{1} << 31;

// An impossible size, refused like the arrays' own refusal (a std::bad_alloc), with a message
// that names it.
class SizeError : public std::bad_array_new_length {
public:
    explicit SizeError(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    // Copies share the text, so copying the exception cannot fail.
    std::runtime_error message_;
};

// The product of the extents, saturated at array_element_limit so that it cannot overflow;
// 0 when an extent is 0 or negative (an array refuses a negative extent itself).
inline std::int64_t element_count(std::initializer_list<std::int64_t> extents)
{
    std::int64_t count = 1;
    for (const std::int64_t extent : extents) {
        if (extent <= 0) return 0;
        count = count >= array_element_limit || extent >= array_element_limit ? array_element_limit
                                                                               : count * extent;
    }
    return count < array_element_limit ? count : array_element_limit;
}

// Refuses a count that no array can hold; what names the array in the message.
inline void require_array_size(std::int64_t count, const std::string& what)
{
    if (count >= array_element_limit)
        throw SizeError(what + " would need " +
                        (count > array_element_limit ? std::to_string(count) : std::string("2^31 or more")) +
                        " elements, more than an array holds (2^31 - 1)");
}
