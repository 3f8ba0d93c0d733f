// The casts the tunnel's log lines give their arguments, so that each matches its format
// whatever the platform's types: P for a %p, U for a %llu.
#ifndef ZQE_TS2_LOG_ARGS_H
#define ZQE_TS2_LOG_ARGS_H

#include <cstdint>

namespace Ts2::Transport {

inline void* P(const void* p) { return const_cast<void*>(p); }
inline unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace Ts2::Transport

#endif
