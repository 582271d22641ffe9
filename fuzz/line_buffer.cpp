// The CSV library allocates a 48 MB line buffer (new char[3 << 24]) for every table file it
// reads. Under AddressSanitizer each such allocation maps and poisons fresh memory, which held
// the table target to about a hundred executions a second. Here that one size of array is served
// from a single block kept for the whole run, taken from the sanitizer's allocator once, so that
// a read beyond it still lands in its redzone; the targets read one table file at a time, and a
// second buffer while the first is in use comes from the allocator as usual. Every other array
// allocation goes to the allocator unchanged.
//
// A fresh buffer of that size is mapped memory, all zeros, and the library relies on it: at the
// end of a file without a final line feed it reads the byte after the data to see whether the
// line ends there. So the part of the block that a file can have filled is zeroed again when it
// is given back; the inputs and the target's table files stay far below that part's size.
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t line_buffer_size = std::size_t{3} << 24;
constexpr std::size_t cleared_size = std::size_t{1} << 20;
void* kept_buffer = nullptr;
bool kept_buffer_in_use = false;

}  // namespace

void* operator new[](std::size_t size) {
    if (size == line_buffer_size && !kept_buffer_in_use) {
        if (kept_buffer == nullptr) kept_buffer = std::calloc(size, 1);
        if (kept_buffer != nullptr) {
            kept_buffer_in_use = true;
            return kept_buffer;
        }
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

void operator delete[](void* memory) noexcept {
    if (memory != nullptr && memory == kept_buffer) {
        std::memset(kept_buffer, 0, cleared_size);
        kept_buffer_in_use = false;
        return;
    }
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept { operator delete[](memory); }
