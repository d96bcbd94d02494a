// Stand-ins for the endpoints that are not built yet: each answers 404 "Not found".
#include "service/endpoints.hpp"

namespace zuno::service {
namespace {
// Gives each handle_ function of endpoints.hpp a definition, so that code naming them links. All
// go through one helper, which keeps the status and text in a single place. The parameters are
// unnamed because neither state nor request is read: a malformed request gets the same answer as a
// good one. A handler can have only one definition in the program, so its line here has to go when
// a real one is linked in.
HttpResponse not_found() { return core::error_response(404, "Not found"); }
}  // namespace

HttpResponse handle_search(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_thumb(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_preview(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_open_path(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_stats(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_folders(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_scope_children(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_set_root(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_set_roots(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_set_cache_root(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_cache_probe(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_refresh_counts(AppState&, const HttpRequest&) { return not_found(); }
// Opens no dialog, so the request is answered at once and does not wait for a person.
HttpResponse handle_pick_folder(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_auto_index_status(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_set_auto_index(AppState&, const HttpRequest&) { return not_found(); }
// The mode is ignored too: "full" and "new" get the same answer and no index job starts.
HttpResponse handle_reindex(AppState&, const HttpRequest&, std::string_view) { return not_found(); }
// Does not set the stop request, so a running job carries on.
HttpResponse handle_stop_index(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_ignore_index_error(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_unignore_index_error(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_update_check(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_startup_status(AppState&, const HttpRequest&) { return not_found(); }
HttpResponse handle_set_startup(AppState&, const HttpRequest&) { return not_found(); }

}  // namespace zuno::service
