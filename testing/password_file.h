// A password handed from one program to another in a file rather than on a command
// line, where every user of the machine can read it (/proc/<pid>/cmdline). The writer
// makes the file readable by its owner only and removes it once the readers have read
// it; a reader takes the file's bytes as the password, without one trailing line end,
// so that `printf 'pw\n' > f` by hand gives "pw".
//
// Standard library and POSIX only. Both functions may be called from any thread.
#ifndef ZQE_TESTING_PASSWORD_FILE_H
#define ZQE_TESTING_PASSWORD_FILE_H

#include <optional>
#include <string>

namespace zqe_testing {

// Writes `password` as a new file at `path`, mode 0600 whatever the umask. Whatever was
// at `path` before (a file, or a symbolic link planted there) is removed first, never
// written through. The folder must exist. False, with the reason in *error, when the
// password is empty or the file cannot be made; nothing is left at `path` then.
bool WritePasswordFile(const std::string& path, const std::string& password, std::string* error);

// The password held by the file (or pipe) at `path`: its bytes without one trailing
// "\n" or "\r\n". nullopt, with the reason in *error, when it cannot be read or holds no
// password. When the file's group or others may read it, *warning (if given) says so
// (the password is still returned: a file made by hand keeps working).
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string* error,
                                            std::string* warning = nullptr);

}  // namespace zqe_testing

#endif
