// libFuzzer target over the vector kernels: every row of the kernel table
// that converts the input's pair, on every tier this processor runs, for each
// out-of-range setting the row serves, against single-element references of
// the family's rule; a kernel stores whole blocks only, by its row's block
// size, and a whole-run kernel stores everything before it reports. The
// dispatch must decline, untouched, every call no row of the active tier
// serves.

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quellon_fuzz::run_input(data, size, []<class S, class T>(quellon_fuzz::PairInput<S, T>& input) {
        quellon_fuzz::check_kernels<S, T>(input.run, input.config.rounding_mode);
    });
}
