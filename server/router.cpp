#include "server/router.hpp"

#include <boost/beast/http/field.hpp>

namespace server {

Response make_response(const Request& req, http::status status, std::string body,
                       std::string_view content_type) {
    Response res{status, req.version()};
    res.set(http::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

std::string_view target_path(std::string_view target) {
    return target.substr(0, target.find('?'));
}

void Router::add(http::verb method, std::string path, Handler handler) {
    routes_[{std::move(path), method}] = std::move(handler);
}

Response Router::handle(const Request& req) const {
    const std::string path{target_path(req.target())};
    const bool head = req.method() == http::verb::head;
    auto it = routes_.find(std::pair{path, head ? http::verb::get : req.method()});
    if (it != routes_.end()) {
        Response res = it->second(req);
        if (head) {
            res.prepare_payload();
            res.body().clear();
        }
        return res;
    }
    auto lower = routes_.lower_bound(std::pair{path, http::verb{}});
    if (lower != routes_.end() && lower->first.first == path)
        return make_response(req, http::status::method_not_allowed, "Method Not Allowed\n");
    return make_response(req, http::status::not_found, "Not Found\n");
}

}  // namespace server
