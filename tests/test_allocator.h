// A test allocator: counts calls and outstanding bytes and can fail the Nth
// allocation (malloc or realloc). Every block carries a small header with its
// size, so outstanding bytes are exact and a foreign pointer is detected.
#ifndef TARSEL_TEST_ALLOCATOR_H
#define TARSEL_TEST_ALLOCATOR_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "tarsel_dom.h"

struct TestAllocator {
    size_t calls = 0;        // allocation calls so far (malloc_fn and realloc_fn)
    size_t fail_at = 0;      // 1-based call number to refuse; 0 refuses none
    bool fail_rest = false;  // refuse every call from fail_at on, not just that one
    size_t failures = 0;     // calls refused so far
    size_t mallocs = 0, reallocs = 0, frees = 0;
    size_t outstanding_bytes = 0;
    size_t outstanding_blocks = 0;
    size_t peak_bytes = 0;
    size_t last_size = 0;  // size of the last successful request

    static constexpr uint64_t kMagic = 0x7461727365'6c4a53ull;
    struct Header {
        uint64_t magic;
        uint64_t size;
    };

    // A record with all three functions, or without realloc_fn.
    tarsel_allocator_t record(bool with_realloc = true) {
        tarsel_allocator_t a{};
        a.malloc_fn = &TestAllocator::do_malloc;
        a.realloc_fn = with_realloc ? &TestAllocator::do_realloc : nullptr;
        a.free_fn = &TestAllocator::do_free;
        a.user_data = this;
        return a;
    }

    bool refuse() {
        calls++;
        if (fail_at != 0 && (calls == fail_at || (fail_rest && calls > fail_at))) {
            failures++;
            return true;
        }
        return false;
    }

    void *take(size_t size) {
        auto *h = static_cast<Header *>(std::malloc(sizeof(Header) + (size ? size : 1)));
        if (!h) return nullptr;
        h->magic = kMagic;
        h->size = size;
        // Fresh bytes are garbage, not whatever a block freed just before held, so
        // that a byte the library forgets to write shows.
        std::memset(h + 1, 0xA5, size);
        outstanding_bytes += size;
        outstanding_blocks++;
        if (outstanding_bytes > peak_bytes) peak_bytes = outstanding_bytes;
        last_size = size;
        return h + 1;
    }

    static Header *header_of(void *p) {
        Header *h = static_cast<Header *>(p) - 1;
        if (h->magic != kMagic) std::abort();  // not ours, or freed twice
        return h;
    }

    static void *do_malloc(size_t size, void *ud) {
        auto *self = static_cast<TestAllocator *>(ud);
        if (self->refuse()) return nullptr;
        self->mallocs++;
        return self->take(size);
    }

    static void *do_realloc(void *ptr, size_t size, void *ud) {
        auto *self = static_cast<TestAllocator *>(ud);
        if (self->refuse()) return nullptr;
        self->reallocs++;
        void *fresh = self->take(size);
        if (!fresh) return nullptr;
        if (ptr) {
            Header *old = header_of(ptr);
            std::memcpy(fresh, ptr, old->size < size ? old->size : size);
            self->release(old);
        }
        return fresh;
    }

    void release(Header *h) {
        outstanding_bytes -= h->size;
        outstanding_blocks--;
        h->magic = 0;
        std::free(h);
    }

    static void do_free(void *ptr, void *ud) {
        auto *self = static_cast<TestAllocator *>(ud);
        if (!ptr) return;
        self->frees++;
        self->release(header_of(ptr));
    }

    void reset_counts() {
        calls = failures = mallocs = reallocs = frees = 0;
        fail_at = 0;
        fail_rest = false;
    }
};

// Runs `body` once without failures to count its allocations, then once for each
// of them with that allocation refused. `body` gets a fresh allocator each run
// and must free everything it made; `check` then sees the allocator afterwards.
// Returns the number of allocations the undisturbed run made.
inline size_t for_each_allocation_failure(const std::function<void(TestAllocator &)> &body,
                                          const std::function<void(TestAllocator &, size_t)> &check) {
    TestAllocator clean;
    body(clean);
    check(clean, 0);
    const size_t total = clean.calls;
    for (size_t n = 1; n <= total; n++) {
        TestAllocator a;
        a.fail_at = n;
        body(a);
        check(a, n);
    }
    return total;
}

#endif  // TARSEL_TEST_ALLOCATOR_H
