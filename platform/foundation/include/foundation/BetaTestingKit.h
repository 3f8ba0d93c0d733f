// The beta-testing kit: a log-only stand-in. Taking off with the app's token and each
// checkpoint become lines for the sink the app sets (its own log); nothing is sent
// anywhere, and the console and standard-error options only decide whether a copy also
// goes to standard error.
//
// Thread safety: every function may be called from any thread.
#ifndef ZQE_PLATFORM_FOUNDATION_BETATESTINGKIT_H
#define ZQE_PLATFORM_FOUNDATION_BETATESTINGKIT_H

#include <functional>
#include <string>

class BetaTestingKit {
public:
    struct Options {
        bool logToConsole = true;
        bool logToSTDERR = true;
    };
    static void setOptions(const Options& options);
    // Where the kit's lines go (null: nowhere but the optional standard-error copy).
    static void setSink(std::function<void(const std::string& line)> sink);
    // Starts the kit for `token`; a token that is not a 36-character UUID text is
    // refused with a line saying so, and the checkpoints then stay silent.
    static bool takeOff(const std::string& token);
    static bool hasTakenOff();
    static void passCheckpoint(const std::string& name);
    // Back to a fresh process (tests).
    static void resetForTesting();
};

#endif
