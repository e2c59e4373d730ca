// The indexer against the byte-by-byte reference of its rules: the same entries
// and the same result, on a growing heap tape and on a static tape whose size
// comes from the input, also when it copies its input as it reads it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "reference_stage1.h"
#include "tarsel_stage1.h"
#include "tarsel_tape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string in(reinterpret_cast<const char *>(data), size);
    // An exact-size copy, so that AddressSanitizer sees any read past the end.
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    std::memcpy(copy.get(), data, size);

    tarsel_tape_t tape;
    FUZZ_CHECK(tarsel_tape_init(&tape, 0, nullptr));
    const bool ok = tarsel_stage1_build_tape(copy.get(), size, &tape);
    const Scan want = reference_scan(in);
    FUZZ_CHECK(ok == want.ok);
    FUZZ_CHECK(std::vector<uint32_t>(tape.indices, tape.indices + tape.count) == want.entries);
    tarsel_tape_free(&tape);

    const size_t capacity = size ? data[size / 2] : 0;
    std::vector<uint32_t> storage(capacity + 1);
    tarsel_tape_init_static(&tape, storage.data(), capacity);
    const bool ok_static = tarsel_stage1_build_tape(copy.get(), size, &tape);
    const Scan want_static = reference_scan(in, capacity);
    FUZZ_CHECK(ok_static == want_static.ok);
    FUZZ_CHECK(std::vector<uint32_t>(tape.indices, tape.indices + tape.count) == want_static.entries);

    // The scan that copies its input as it reads it: the same entries and result
    // on both tapes (the small one stops it early), and the whole input in an
    // exact-size destination, so that AddressSanitizer sees any store past it.
    for (const bool small : {false, true}) {
        std::unique_ptr<char[]> dest(new char[size ? size : 1]);
        if (small) {
            tarsel_tape_init_static(&tape, storage.data(), capacity);
        } else {
            FUZZ_CHECK(tarsel_tape_init(&tape, 0, nullptr));
        }
        const bool ok_copying = tarsel_stage1_scan<true>(copy.get(), size, &tape, dest.get());
        const Scan &want_copying = small ? want_static : want;
        FUZZ_CHECK(ok_copying == want_copying.ok);
        FUZZ_CHECK(std::vector<uint32_t>(tape.indices, tape.indices + tape.count) == want_copying.entries);
        FUZZ_CHECK(std::memcmp(dest.get(), data, size) == 0);
        tarsel_tape_free(&tape);
    }
    return 0;
}
