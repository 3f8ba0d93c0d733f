/*
 * Normalises, trims, joins and splits paths purely as text, without touching the file system. The
 * trimming helpers work in place, and the copying variants, the cleaner and the join are built on
 * them. Trimming reduces a path made only of slashes to an empty string, so callers that need the
 * root must restore it. Only the cleaner treats a backslash as a separator.
 */
#include "file_utils.h"

std::string Util_CleanPath(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        const bool separator = c == '/' || c == '\\';
        if (!separator) {
            // A separator is written only if the output does not already end in one, so "a\b//c/"
            // becomes "a/b/c/" here and "a/b/c" after the trim.
            out.push_back(c);
        } else if (out.empty() || out.back() != '/') {
            out.push_back('/');
        }
    }
    Util_TrimTrailingSlashesInPlace(out);
    return out;
}

void Util_TrimTrailingSlashesInPlace(std::string& path) {
    const size_t last = path.find_last_not_of('/');
    path.erase(last == std::string::npos ? 0 : last + 1);
}

std::string Util_TrimTrailingSlashes(const std::string& path) {
    std::string out = path;
    Util_TrimTrailingSlashesInPlace(out);
    return out;
}

void Util_TrimTrailingSlashesTo(const std::string& path, std::string& out) {
    out = Util_TrimTrailingSlashes(path);
}

void Util_TrimLeadingSlashesInPlace(std::string& path) {
    const size_t first = path.find_first_not_of('/');
    path.erase(0, first == std::string::npos ? path.size() : first);
}

std::string Util_TrimSlashes(const std::string& path) {
    std::string out = path;
    Util_TrimTrailingSlashesInPlace(out);
    Util_TrimLeadingSlashesInPlace(out);
    return out;
}

void Util_TrimSlashesTo(const std::string& path, std::string& out) {
    out = Util_TrimSlashes(path);
}

void Util_AppendToPath(const std::string& base, const std::string& relative, std::string& out) {
    std::string rel = Util_TrimSlashes(relative);
    std::string joined = Util_TrimTrailingSlashes(base);
    if (joined.empty() && !base.empty()) {
        // The root keeps its "/": trimming must not turn "/" + "b" into the relative "b".
        joined = "/";
    }
    if (!rel.empty()) {
        if (joined.empty()) {
            joined = std::move(rel);
        } else {
            if (joined.back() != '/') {
                joined += '/';
            }
            joined += rel;
        }
    }
    // Assigned last from a local, so `out` may be the same string as `base` or `relative`.
    out = std::move(joined);
}

// "a//b" gives "a", while "/a" and "a" both give an empty string; a trailing slash counts, so
// "a/b/" gives "a/b".
std::string Util_GetParentPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    std::string parent = path.substr(0, slash);
    Util_TrimTrailingSlashesInPlace(parent);
    return parent;
}

std::string Util_GetFileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
