// The three path forms of a sync configuration. Each carries its form as an invariant,
// checked at construction (a violation is a fatal assertion: a programming error, since
// names from outside are checked with isValidDirEntry before any path is built).
//   RelPath:    relative to the configuration's root; no leading or trailing '/'; ""
//               is the root itself.
//   ServerPath: a path inside the dataset; the same form.
//   AbsPath:    an absolute local path; no trailing '/'.
#ifndef ZQE_SYNC_CONFIG_PATHS_H
#define ZQE_SYNC_CONFIG_PATHS_H

#include <string>
#include <utility>

class RelPath {
public:
    RelPath() = default;
    explicit RelPath(std::string p) : p_(std::move(p)) { checkInvariants(); }
    const std::string& str() const { return p_; }
    const char* c_str() const { return p_.c_str(); }
    bool isRoot() const { return p_.empty(); }
    bool operator==(const RelPath& o) const { return p_ == o.p_; }

private:
    void checkInvariants() const;
    std::string p_;
};

class ServerPath {
public:
    ServerPath() = default;
    explicit ServerPath(std::string p) : p_(std::move(p)) { checkInvariants(); }
    const std::string& str() const { return p_; }
    const char* c_str() const { return p_.c_str(); }

private:
    void checkInvariants() const;
    std::string p_;
};

class AbsPath {
public:
    AbsPath() = default;
    explicit AbsPath(std::string p) : p_(std::move(p)) { checkInvariants(); }
    const std::string& str() const { return p_; }
    const char* c_str() const { return p_.c_str(); }

private:
    void checkInvariants() const;
    std::string p_;
};

// The child `name` of `parent`: the name alone under the root. An empty name is a fatal
// assertion.
RelPath getChild(const RelPath& parent, const std::string& name);
// The path of a row naming (parent_path, name).
RelPath getRelPath(const std::string& parentPath, const std::string& name);
template <typename Row>
RelPath getRelPath(const Row& row) {
    return getRelPath(row.parent_path, row.name);
}
// Parent and last component; no '/' gives the root as parent.
void splitRelPath(const RelPath& path, std::string& parentPath, std::string& name);
// True when `path` names `ancestor` or something below it.
bool isAncestorOrSelf(const std::string& ancestor, const std::string& path);

#endif
