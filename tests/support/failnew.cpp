// Preloaded into the program to make its non-throwing allocations fail, so
// that the path where the reader cannot be created can be seen at work. Only
// the reader allocates that way; everything else is left alone.
#include <cstdlib>
#include <new>

void *operator new(std::size_t, const std::nothrow_t &) noexcept {
    return nullptr;
}
void *operator new[](std::size_t, const std::nothrow_t &) noexcept {
    return nullptr;
}
