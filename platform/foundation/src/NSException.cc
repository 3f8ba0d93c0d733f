/*
 * Gives uncaught exceptions to an app-supplied handler before the process aborts, and records call
 * stacks for NSException objects. Setting a handler installs a terminate hook once; the hook turns
 * the current exception of whatever type into an NSException, calls the handler and then aborts.
 * The state is atomic, so no lock is needed while the process is ending.
 */
#include "foundation/NSException.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace {

std::atomic<NSUncaughtExceptionHandler*> gHandler{nullptr};
std::atomic<bool> gHookInstalled{false};
std::atomic<bool> gHandling{false};

std::string Demangled(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, hence free; a name it cannot decode is
    // returned unchanged.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

[[noreturn]] void TerminateHook() {
    // Only the first thread to get here reports; an exception thrown by the handler
    // itself (or a second thread ending at the same time) goes straight to abort.
    if (!gHandling.exchange(true)) {
        // Null when terminate was reached without an exception, such as by destroying a joinable
        // thread; the handler is then not called.
        if (std::exception_ptr current = std::current_exception()) {
            if (NSUncaughtExceptionHandler* handler = gHandler.load()) {
                try {
                    handler(NSException::fromExceptionPtr(current));
                } catch (...) {
                }
            }
        }
    }
    std::abort();
}

}  // namespace

NSArray NSThread_callStackSymbols() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    NSArray out;
    if (count <= 0) return out;
    // The array and its strings are one allocation, so a single free releases them all.
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
    // Frame 0 is this function.
    for (int i = 1; i < count; ++i) out.emplace_back(symbols ? std::string(symbols.get()[i]) : std::string("?"));
    return out;
}

NSException::NSException(std::string name, std::string reason, NSDictionary userInfo)
    : name_(std::move(name)),
      reason_(std::move(reason)),
      userInfo_(std::move(userInfo)),
      callStackSymbols_(NSThread_callStackSymbols()) {}

NSException NSException::fromExceptionPtr(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const NSException& ns) {
        return ns;
    } catch (const std::exception& std) {
        // The call stack stored here is that of this conversion, not of the original throw; an
        // NSException keeps the one from its construction.
        return NSException(Demangled(typeid(std).name()), std.what());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return NSException(NSGenericException,
                           type ? "an exception of type " + Demangled(type->name()) : "an unknown exception");
    }
}

void NSSetUncaughtExceptionHandler(NSUncaughtExceptionHandler* handler) {
    // Stored before the hook goes in, so the hook finds it. A null handler leaves the hook
    // installed, and it then only aborts.
    gHandler.store(handler);
    if (!gHookInstalled.exchange(true)) std::set_terminate(TerminateHook);
}

NSUncaughtExceptionHandler* NSGetUncaughtExceptionHandler() { return gHandler.load(); }
