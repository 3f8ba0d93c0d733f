// The text parser behind CONFLoad, for driving it from memory (tests and fuzzing).
#ifndef ZQE_CONF_INTERNAL_H
#define ZQE_CONF_INTERNAL_H

// Merges the settings of `text` (NUL-terminated; the parser writes into it while it
// splits lines) into the table, as CONFLoad does with a file's content. Returns 0,
// CONF_ERR_NULL_ARG, CONF_ERR_NOT_INIT or UTIL_ERR_NO_MEM.
int CONF_LoadText(char* text);

#endif
