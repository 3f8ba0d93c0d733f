// Uniform types: one small table that ties file-name extensions, type identifiers
// ("public.jpeg") and MIME types ("image/jpeg") together, with the registry's two calls
// that the share layer asks (the preferred identifier for a tag, the preferred tag of a
// class for an identifier).
//
// The table covers what the app hands to mail, print and open-in: still images, videos,
// audio and common documents. Extensions and MIME types are matched without regard to
// letter case; answers come in the table's own form (lower case, the type's first
// extension and first MIME type are its preferred ones).
//
// A tag the table does not know gets a dynamic identifier ("dyn.e." or "dyn.m." and the
// tag's bytes in lower-case hex), as the platform makes one: asking that identifier for a
// tag of the class it came from gives the tag back (lower-cased), any other class gives
// nothing, so an unknown extension never yields a MIME type.
//
// Thread safety: every function may be called from any thread (the table is constant).
#ifndef ZQE_PLATFORM_SHARE_UTTYPE_H
#define ZQE_PLATFORM_SHARE_UTTYPE_H

#include <optional>
#include <string>

#define kUTTagClassFilenameExtension "public.filename-extension"
#define kUTTagClassMIMEType "public.mime-type"

// The preferred type identifier for `tag` of `tagClass` (one of the two classes above).
// `conformingTo`, when not empty, restricts the answer to a type whose identifier or
// parent ("public.image", "public.movie", "public.audio", "public.content") it is; a
// known tag of another kind then gets a dynamic identifier, as an unknown one does. An
// empty tag or an unknown class gives an empty text.
std::string UTTypeCreatePreferredIdentifierForTag(const std::string& tagClass, const std::string& tag,
                                                  const std::string& conformingTo = "");
// The preferred tag of `tagClass` for `identifier`: its first extension or MIME type;
// nothing when the type has no tag of that class or is unknown.
std::optional<std::string> UTTypeCopyPreferredTagWithClass(const std::string& identifier, const std::string& tagClass);
// Whether `identifier` is `conformsTo` or one of its parents.
bool UTTypeConformsTo(const std::string& identifier, const std::string& conformsTo);

#endif
