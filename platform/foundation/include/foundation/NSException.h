// NSException and the process's handler of uncaught exceptions.
//
// An NSException is a C++ exception with the platform's name, reason and user info; it
// records the call stack where it was made. NSSetUncaughtExceptionHandler installs a
// function that hears of any exception nobody caught: the platform's queues, threads,
// timers and run loop catch what leaves their blocks and end the process through
// std::terminate, and so does the language for an exception that leaves a thread; the
// terminate hook installed here turns std::current_exception() into an NSException (a
// standard exception gets its type's name and its what() as reason), hands it to the
// handler and then aborts. The process never goes on after an uncaught exception.
//
// Thread safety: every function may be called from any thread; the handler runs on the
// thread that ended in std::terminate, at most once per process.
#ifndef ZQE_PLATFORM_FOUNDATION_NSEXCEPTION_H
#define ZQE_PLATFORM_FOUNDATION_NSEXCEPTION_H

#include <exception>
#include <string>

#include "foundation/NSValueBox.h"

#define NSGenericException "NSGenericException"
#define NSInvalidArgumentException "NSInvalidArgumentException"
#define NSInternalInconsistencyException "NSInternalInconsistencyException"

class NSException : public std::exception {
public:
    NSException(std::string name, std::string reason, NSDictionary userInfo = {});
    static NSException exceptionWithName_reason_userInfo(std::string name, std::string reason,
                                                         NSDictionary userInfo = {}) {
        return NSException(std::move(name), std::move(reason), std::move(userInfo));
    }

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    const NSDictionary& userInfo() const { return userInfo_; }
    // The frames where the exception was made, innermost first, one text each.
    const NSArray& callStackSymbols() const { return callStackSymbols_; }
    const char* what() const noexcept override { return reason_.c_str(); }

    // The exception `e` stands for: an NSException as it is, a standard exception as
    // its type's name and what(), anything else as NSGenericException. The call stack
    // of the two latter is the caller's.
    static NSException fromExceptionPtr(const std::exception_ptr& e);

private:
    std::string name_, reason_;
    NSDictionary userInfo_;
    NSArray callStackSymbols_;
};

using NSUncaughtExceptionHandler = void(const NSException& exception);

// Installs `handler` (null: none; the process still aborts on an uncaught exception).
void NSSetUncaughtExceptionHandler(NSUncaughtExceptionHandler* handler);
NSUncaughtExceptionHandler* NSGetUncaughtExceptionHandler();

// The call stack of the caller, innermost first (backtrace symbols).
NSArray NSThread_callStackSymbols();

#endif
