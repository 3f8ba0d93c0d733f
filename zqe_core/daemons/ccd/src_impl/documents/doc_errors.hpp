// Result codes of the document engines that are not daemon-wide: the document
// database's schema checks, and the two request outcomes that the document handler of
// the local HTTP service and the app read in completion events (they share their
// numbers with the storage-service interface's "aborted" and "try again").
#ifndef ZQE_DOC_ERRORS_HPP
#define ZQE_DOC_ERRORS_HPP

#define DOC_DB_ERR_SCHEMA_NEWER (-16987)  // the database was written by a newer program
#define DOC_DB_ERR_NO_VERSION   (-16993)  // the schema version row is missing
#define DOC_DB_ERR_BAD_VERSION  (-16995)  // the schema version is not an integer

#ifndef VSSI_ERR_ABORTED
#define VSSI_ERR_ABORTED (-16120)  // the request was cancelled while it ran
#endif
#ifndef VSSI_ERR_AGAIN
#define VSSI_ERR_AGAIN (-16128)  // the request failed for now and is tried again later
#endif

#endif
