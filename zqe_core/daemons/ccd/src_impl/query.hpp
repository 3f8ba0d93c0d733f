// The service-query module's start and stop, as the start and stop sequences call them:
// the proxies of the identity, update and directory services. The module's queries join
// this header with it.
#ifndef ZQE_QUERY_HPP
#define ZQE_QUERY_HPP

// Makes the three service proxies; 0 or the first failing code.
int Query_Init();
// Destroys the proxies; returns the identity proxy's result.
int Query_Quit();

#endif
