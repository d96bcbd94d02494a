// The service's own endpoints (search and media, library settings, index control, update check,
// launch at login). Each takes the service state and the plain request; the route table calls
// them after the gate has let the request through.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/http_types.hpp"

namespace zuno::service {

class AppState;
using core::HttpRequest;
using core::HttpResponse;

// Search and media.
HttpResponse handle_search(AppState& state, const HttpRequest& request);
HttpResponse handle_thumb(AppState& state, const HttpRequest& request);
HttpResponse handle_preview(AppState& state, const HttpRequest& request);
HttpResponse handle_open_path(AppState& state, const HttpRequest& request);

// Library settings.
HttpResponse handle_stats(AppState& state, const HttpRequest& request);
HttpResponse handle_folders(AppState& state, const HttpRequest& request);
HttpResponse handle_scope_children(AppState& state, const HttpRequest& request);
HttpResponse handle_set_root(AppState& state, const HttpRequest& request);
HttpResponse handle_set_roots(AppState& state, const HttpRequest& request);
HttpResponse handle_set_cache_root(AppState& state, const HttpRequest& request);
HttpResponse handle_cache_probe(AppState& state, const HttpRequest& request);
HttpResponse handle_refresh_counts(AppState& state, const HttpRequest& request);
HttpResponse handle_pick_folder(AppState& state, const HttpRequest& request);

// Index control.
HttpResponse handle_auto_index_status(AppState& state, const HttpRequest& request);
HttpResponse handle_set_auto_index(AppState& state, const HttpRequest& request);
// mode "full" (/api/reindex) or "new" (/api/reindex-new).
HttpResponse handle_reindex(AppState& state, const HttpRequest& request, std::string_view mode);
HttpResponse handle_stop_index(AppState& state, const HttpRequest& request);
HttpResponse handle_ignore_index_error(AppState& state, const HttpRequest& request);
HttpResponse handle_unignore_index_error(AppState& state, const HttpRequest& request);

// Update check and launch at login.
HttpResponse handle_update_check(AppState& state, const HttpRequest& request);
HttpResponse handle_startup_status(AppState& state, const HttpRequest& request);
HttpResponse handle_set_startup(AppState& state, const HttpRequest& request);

// The address launch at login passes on: the host the server was bound to (set by the server
// at start-up; empty or "::" reads as "0.0.0.0") and the port the request came in on.
void set_startup_bind_host(const std::string& host);
std::pair<std::string, int> startup_host_port(const HttpRequest& request);

}  // namespace zuno::service
