// A small process-wide table of settings read from configuration files of
// "name = value" lines. The reader knows no setting names and no types: every value is a
// text of at most 255 characters that the caller converts.
//
// File format, one setting a line (lines end at line feeds; empty lines are skipped):
//   - a line shorter than 2 characters, or starting with "//", is ignored;
//   - otherwise the name is the first word and the value the first word after an "="
//     that follows white space ("a = b" and "a =b" set a to "b"; "a=b" is the name "a=b"
//     with an empty value; "path = a b" sets path to "a"). A line without "=" is a name
//     with an empty value. Nothing is rejected;
//   - names are compared without regard to ASCII case; a later definition of a name, in
//     the same file or a later one, replaces the earlier;
//   - a name or value longer than 255 characters is cut (an error line is logged).
//
// Thread safety: none. The table is a process global without a lock; use it from one
// thread and release it (CONFQuit) before other threads could read configuration.
#ifndef ZQE_CONF_H
#define ZQE_CONF_H

#define CONF_TEXT_SIZE 256  // name and value buffers: at most 255 characters and a NUL

// Results of the CONF* calls besides 0.
#define CONF_ERR_NULL_ARG  (-1)  // a required pointer argument is null
#define CONF_ERR_NOT_INIT  (-2)  // CONFInit was not called (or CONFQuit was)
#define CONF_ERR_NOT_FOUND (-3)  // the name is not in the table

// One setting: both texts NUL-terminated and zero-filled. The name is stored in lower
// case, the value as read.
typedef struct {
    char name[CONF_TEXT_SIZE];
    char value[CONF_TEXT_SIZE];
} CONFEntry;

#ifdef __cplusplus
extern "C" {
#endif

// Starts an empty table. Returns 0; does nothing when the table already exists.
int CONFInit(void);

// Merges one configuration file into the table. Returns 0 when loaded;
// CONF_ERR_NULL_ARG for a null name; CONF_ERR_NOT_INIT; VPL_ERR_NOENT when the file
// does not exist (an info line, not an error to callers that treat the file as
// optional); any other failure of Util_ReadFile (file_utils.h) unchanged;
// UTIL_ERR_NO_MEM when the table cannot grow (lines before that stay loaded). The table
// is unchanged on every failure of reading the file.
int CONFLoad(const char* fileName);

// Looks `name` up (ASCII case-insensitive) and copies the whole entry into *out; the
// caller reads out->value. Returns 0; CONF_ERR_NULL_ARG; CONF_ERR_NOT_INIT;
// CONF_ERR_NOT_FOUND (*out untouched).
int CONFGetVariable(CONFEntry* out, const char* name);

// Drops every entry and the table. Returns 0, or CONF_ERR_NOT_INIT when there is no
// table. A later CONFInit starts empty.
int CONFQuit(void);

#ifdef __cplusplus
}
#endif

#endif
