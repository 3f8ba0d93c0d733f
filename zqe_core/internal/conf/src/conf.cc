/*
 * Keeps settings in one global array, filled from text and searched by name. CONFInit allocates
 * the array, and until then the other calls return CONF_ERR_NOT_INIT, unless a null argument is
 * reported first. CONFLoad reads a file and passes its text to CONF_LoadText, which splits it into
 * lines, parses and stores them one by one, and then sorts the array. CONFGetVariable depends on
 * that sort, because it finds names by binary search. CONFQuit frees the array, after which
 * CONFInit can start again.
 */
#include "conf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "ccd_error.h"
#include "conf_internal.h"
#include "file_utils.h"
#include "log.h"
#include "vpl_error.h"
#include "vpl_string.h"

namespace {

constexpr size_t kInitialCapacity = 16;
// Longest line whose name and value both fit: 255 characters, " = " and the other word.
constexpr size_t kMaxLineOverText = 258;

// While initialized, count stays below capacity between calls, so an append has a slot before any
// growth. The first count entries are sorted by name except while a load is running.
struct ConfTable {
    bool initialized = false;
    std::unique_ptr<CONFEntry[]> entries;
    size_t count = 0;
    size_t capacity = 0;
};

ConfTable g_table;

using FreeDeleter = VPLFreeDeleter;

// Zero-filled array of n entries; null when out of memory.
std::unique_ptr<CONFEntry[]> allocEntries(size_t n) {
    // Turns an allocation failure into a null result, so the callers can return an error code
    // instead of letting an exception leave the C interface.
    try {
        return std::make_unique<CONFEntry[]>(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ASCII lower case, as tolower in the default locale.
void lowerInPlace(char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z') {
            text[i] = static_cast<char>(text[i] - 'A' + 'a');
        }
    }
}

bool nameLess(const CONFEntry& a, const CONFEntry& b) { return std::strcmp(a.name, b.name) < 0; }

// Stores one entry, replacing an existing one of the same name; grows the table so that
// one slot stays free.
int storeEntry(const CONFEntry& entry) {
    // A linear scan, because entries appended earlier in the same load are not sorted yet and a
    // binary search could miss them.
    for (size_t i = 0; i < g_table.count; ++i) {
        if (std::strncmp(g_table.entries[i].name, entry.name, CONF_TEXT_SIZE) == 0) {
            g_table.entries[i] = entry;
            return VPL_OK;
        }
    }
    g_table.entries[g_table.count++] = entry;
    // Growth comes after the append: storing the 16th entry brings count to the capacity of 16,
    // and the array doubles to 32 at once.
    if (g_table.count >= g_table.capacity) {
        const size_t capacity = g_table.capacity * 2;
        std::unique_ptr<CONFEntry[]> grown = allocEntries(capacity);
        if (!grown) {
            // Keep the invariant of a free slot: the entry just added is dropped again.
            --g_table.count;
            g_table.entries[g_table.count] = CONFEntry{};
            return UTIL_ERR_NO_MEM;
        }
        std::copy(g_table.entries.get(), g_table.entries.get() + g_table.count, grown.get());
        g_table.entries = std::move(grown);
        g_table.capacity = capacity;
    }
    return VPL_OK;
}

int parseLine(const char* line) {
    const size_t lineLen = std::strlen(line);
    // Also drops a line holding just a carriage return. The slashes count only at the very start:
    // "  // x" is stored under the name "//".
    if (lineLen < 2 || std::strncmp(line, "//", 2) == 0) {
        return VPL_OK;
    }
    CONFEntry entry{};
    // The scan result is not checked: whatever the format did not fill stays empty.
    static_assert(CONF_TEXT_SIZE == 256, "scan widths below assume 255 characters");
    std::sscanf(line, "%255s = %255s\n", entry.name, entry.value);
    LOG_DEBUG("name,value = '%s','%s'", entry.name, entry.value);
    // The lengths show a cut: "big = " and 300 characters make 306, and 306 - 3 exceeds 258. Two
    // full texts joined by " = " make 513, and 513 - 255 is exactly 258, so nothing is logged. The
    // entry is stored in either case.
    if (lineLen - std::strlen(entry.name) > kMaxLineOverText || lineLen - std::strlen(entry.value) > kMaxLineOverText) {
        LOG_ERROR("Configuration exceeds buffer size: '%s'", line);
    }
    lowerInPlace(entry.name, CONF_TEXT_SIZE);
    return storeEntry(entry);
}

}  // namespace

int CONF_LoadText(char* text) {
    if (text == nullptr) {
        return CONF_ERR_NULL_ARG;
    }
    if (!g_table.initialized) {
        LOG_ERROR("libconf not initialized");
        return CONF_ERR_NOT_INIT;
    }
    int rc = VPL_OK;
    char* save = nullptr;
    // strtok_r treats a run of line feeds as one separator, so empty lines don't reach parseLine.
    // It overwrites the separators in the caller's buffer.
    for (char* line = strtok_r(text, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        rc = parseLine(line);
        if (rc != VPL_OK) {
            break;
        }
    }
    // Runs after a failed line too, so that the entries stored before it can be found by the
    // binary search.
    std::sort(g_table.entries.get(), g_table.entries.get() + g_table.count, nameLess);
    return rc;
}

extern "C" int CONFInit(void) {
    LOG_DEBUG("CONFInit");
    if (g_table.initialized) {
        return VPL_OK;
    }
    // Allocated before the table is touched, so a failure leaves it uninitialized and CONFInit can
    // be called again.
    std::unique_ptr<CONFEntry[]> entries = allocEntries(kInitialCapacity);
    if (!entries) {
        return UTIL_ERR_NO_MEM;
    }
    g_table.entries = std::move(entries);
    g_table.count = 0;
    g_table.capacity = kInitialCapacity;
    g_table.initialized = true;
    return VPL_OK;
}

extern "C" int CONFLoad(const char* fileName) {
    LOG_DEBUG("CONFLoad %s", fileName != nullptr ? fileName : "(null)");
    if (fileName == nullptr) {
        LOG_ERROR("fileName = NULL");
        return CONF_ERR_NULL_ARG;
    }
    if (!g_table.initialized) {
        LOG_ERROR("libconf not initialized");
        return CONF_ERR_NOT_INIT;
    }
    LOG_INFO("Reading configuration from %s", fileName);
    void* raw = nullptr;
    const int rc = Util_ReadFile(fileName, &raw, 1);
    if (rc == VPL_ERR_NOENT) {
        LOG_INFO("%s does not exist; skipping", fileName);
        return rc;
    }
    if (rc < 0) {
        LOG_ERROR("Util_ReadFile(%s) failed: %d", fileName, rc);
        return rc;
    }
    // From here the buffer is released on return. The terminator goes at index rc, the content's
    // length, so the buffer must hold at least rc + 1 bytes.
    std::unique_ptr<char, FreeDeleter> text(static_cast<char*>(raw));
    text.get()[rc] = '\0';
    return CONF_LoadText(text.get());
}

extern "C" int CONFGetVariable(CONFEntry* out, const char* name) {
    LOG_DEBUG("CONFGetVariable %s", name != nullptr ? name : "(null)");
    if (out == nullptr || name == nullptr) {
        LOG_ERROR("out = NULL | name = NULL");
        return CONF_ERR_NULL_ARG;
    }
    if (!g_table.initialized) {
        LOG_ERROR("libconf not initialized");
        return CONF_ERR_NOT_INIT;
    }
    CONFEntry key{};
    // At most 256 characters, as a key (the rest of it stays NUL).
    std::memcpy(key.name, name, strnlen(name, CONF_TEXT_SIZE));
    lowerInPlace(key.name, CONF_TEXT_SIZE);
    // Compare with the key's first 256 bytes whether or not it ended there.
    auto keyLess = [](const CONFEntry& a, const CONFEntry& b) {
        return std::strncmp(a.name, b.name, CONF_TEXT_SIZE) < 0;
    };
    CONFEntry* begin = g_table.entries.get();
    CONFEntry* end = begin + g_table.count;
    // The bounded comparison orders stored names just as the sort did, since each ends within its
    // buffer. A key of 256 or more characters fills its buffer without a NUL and so equals no
    // stored name.
    CONFEntry* found = std::lower_bound(begin, end, key, keyLess);
    // lower_bound gives the first entry not less than the key. If the key is not less than that
    // entry either, the two names are equal.
    if (found == end || keyLess(key, *found)) {
        return CONF_ERR_NOT_FOUND;
    }
    *out = *found;
    return VPL_OK;
}

extern "C" int CONFQuit(void) {
    LOG_DEBUG("CONFQuit");
    if (!g_table.initialized) {
        LOG_ERROR("libconf not initialized");
        return CONF_ERR_NOT_INIT;
    }
    g_table.count = 0;
    g_table.capacity = 0;
    g_table.entries.reset();
    g_table.initialized = false;
    return VPL_OK;
}
