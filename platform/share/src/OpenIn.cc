/*
 * Finds a file's MIME type, lists the installed applications for a type and starts one of them on
 * a file, all through GIO. The results chain: the MIME type selects the application list, and an
 * identifier from that list is what the launch looks up.
 */
#include "share/OpenIn.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace {

// Takes over `s` and frees it, so only strings GIO allocates for the caller may come here, not
// borrowed ones such as an application's id or name. Null becomes an empty string.
std::string fromGString(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

}  // namespace

std::string OpenIn_MimeTypeForFile(const std::string& path) {
    gboolean uncertain = FALSE;
    // With no data passed, the guess rests on the name alone and the file is not read.
    std::string type = fromGString(g_content_type_guess(path.c_str(), nullptr, 0, &uncertain));
    std::string mime = fromGString(g_content_type_get_mime_type(type.c_str()));
    return mime.empty() ? "application/octet-stream" : mime;
}

std::vector<OpenInApplication> OpenIn_ApplicationsForType(const std::string& mimeType) {
    std::vector<OpenInApplication> out;
    std::string type = fromGString(g_content_type_from_mime_type(mimeType.c_str()));
    if (type.empty()) return out;
    GList* apps = g_app_info_get_all_for_type(type.c_str());
    for (GList* l = apps; l; l = l->next) {
        GAppInfo* app = G_APP_INFO(l->data);
        OpenInApplication a;
        const char* id = g_app_info_get_id(app);
        const char* name = g_app_info_get_display_name(app);
        a.identifier = id ? id : "";
        a.name = name ? name : a.identifier;
        if (GIcon* icon = g_app_info_get_icon(app)) a.iconName = fromGString(g_icon_to_string(icon));
        // An application without an identifier is left out, since OpenIn_Launch could not find it
        // again.
        if (!a.identifier.empty()) out.push_back(std::move(a));
    }
    g_list_free_full(apps, g_object_unref);
    return out;
}

bool OpenIn_Launch(const std::string& identifier, const std::string& path, NSError* error) {
    GDesktopAppInfo* app = g_desktop_app_info_new(identifier.c_str());
    if (!app) {
        if (error) *error = NSError::errorWithDomain_code(UIDocumentInteractionErrorDomain, kOpenInErrorNoSuchApplication, "no such application");
        return false;
    }
    GFile* file = g_file_new_for_path(path.c_str());
    GList* files = g_list_append(nullptr, file);
    GError* gerror = nullptr;
    gboolean ok = g_app_info_launch(G_APP_INFO(app), files, nullptr, &gerror);
    // This frees only the list cells; the file's reference is dropped separately.
    g_list_free(files);
    g_object_unref(file);
    g_object_unref(app);
    if (!ok) {
        if (error)
            *error = NSError::errorWithDomain_code(UIDocumentInteractionErrorDomain, kOpenInErrorLaunchFailed,
                                                   gerror ? gerror->message : "launch failed");
        if (gerror) g_error_free(gerror);
        return false;
    }
    return true;
}
