// What the processor offers beyond the x86-64 baseline, asked once per
// process; the vector forms of the per-frame loops run only where it is there.
#pragma once

namespace FQAPI {

// True on an x86-64 processor with AVX2.
bool ProcessorHasAvx2();

}  // namespace FQAPI
