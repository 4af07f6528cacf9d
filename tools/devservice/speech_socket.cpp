#include "devservice/speech_socket.hpp"

#include "base/gcc12_coroutines.hpp"

#include <array>
#include <condition_variable>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.hpp"
#include "devservice/routes.hpp"
#include "devservice/upgrade.hpp"

namespace vexo::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string SpeechConnection::audio() const {
    std::string out;
    for (const auto& f : frames)
        if (f.binary) out += f.data;
    return out;
}

namespace {

struct Out {
    enum class Kind { Text, Close, Drop } kind = Kind::Text;
    std::string text;
    std::uint16_t code = 1000;
    std::string reason;
};
using OutChannel = asio::experimental::channel<void(error_code, Out)>;

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

std::string refusal_json(const SpeechRefusal& r) {
    std::string out = R"({"type":")" + r.type + "\"";
    if (r.code_json) out += ",\"code\":" + *r.code_json;
    if (r.message) out += ",\"message\":" + Json(*r.message).dump();
    return out + "}";
}

}  // namespace

struct SpeechState {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<SpeechScript> scripts{SpeechScript{}};
    std::vector<SpeechConnection> records;

    SpeechScript script_for(std::size_t index) {
        std::lock_guard guard(lock);
        return scripts.empty() ? SpeechScript{} : scripts[std::min(index, scripts.size() - 1)];
    }

    template <class F>
    void record(std::size_t index, F&& f) {
        {
            std::lock_guard guard(lock);
            f(records[index]);
        }
        changed.notify_all();
    }
};

namespace {

asio::awaitable<void> serve_speech(std::shared_ptr<SpeechState> state, beast::tcp_stream socket,
                                   http::request<http::string_body> req) {
    auto io = co_await asio::this_coro::executor;
    error_code ec;
    std::size_t index;
    {
        std::lock_guard guard(state->lock);
        index = state->records.size();
        SpeechConnection c;
        c.target = std::string(req.target());
        for (const auto& f : req) c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        state->records.push_back(std::move(c));
    }
    state->changed.notify_all();
    SpeechScript script = state->script_for(index);

    if (!script.answer_handshake) {
        // Holds the connection without a word until the server stops.
        asio::steady_timer forever(io, std::chrono::hours(24));
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    if (script.handshake_delay.count() > 0) {
        asio::steady_timer wait(io, script.handshake_delay);
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (script.http_status || !websocket::is_upgrade(req)) {
        http::response<http::string_body> res{http::status(script.http_status.value_or(400)), req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"error":"unauthorized"})";
        res.prepare_payload();
        res.keep_alive(false);
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        socket.socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return;
    }

    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
    co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (script.stop_reading) {
        asio::steady_timer forever(io, std::chrono::hours(24));
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }

    auto out = std::make_shared<OutChannel>(io, 1024);
    auto alive = std::make_shared<bool>(true);
    // One writer, so messages from the reader and the timers never interleave.
    asio::co_spawn(
        io,
        [ws, out, alive]() -> asio::awaitable<void> {
            for (;;) {
                error_code ec;
                Out o = co_await out->async_receive(asio::redirect_error(asio::use_awaitable, ec));
                if (ec || !*alive) co_return;
                if (o.kind == Out::Kind::Text) {
                    ws->text(true);
                    co_await ws->async_write(asio::buffer(o.text), asio::redirect_error(asio::use_awaitable, ec));
                } else if (o.kind == Out::Kind::Close) {
                    co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(o.code), o.reason),
                                            asio::redirect_error(asio::use_awaitable, ec));
                    co_return;
                } else {
                    // A drop is the server's end of the stream without a close frame.
                    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_send, ec);
                    co_return;
                }
                if (ec) co_return;
            }
        },
        asio::detached);
    auto send = [out](Out o) { out->try_send(error_code{}, std::move(o)); };
    auto text = [send](std::string t) { send(Out{Out::Kind::Text, std::move(t), 0, {}}); };

    if (script.ready_after_ms == 0) {
        // Ready at once is ready before anything else: a timer of no time would race the reader
        // below, and a busy machine (or Windows' completion order) let words go out first.
        text(R"({"type":"vexo.ready","model":")" + script.model + R"(","ms":0})");
        if (script.refuse_at_open) text(refusal_json(*script.refuse_at_open));
    } else if (script.ready_after_ms) {
        asio::co_spawn(
            io,
            [io, out, text, script, alive]() -> asio::awaitable<void> {
                asio::steady_timer t(io, std::chrono::milliseconds(*script.ready_after_ms));
                error_code ec;
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (!*alive) co_return;
                text(R"({"type":"vexo.ready","model":")" + script.model + R"(","ms":)" +
                     std::to_string(*script.ready_after_ms) + "}");
                if (script.refuse_at_open) text(refusal_json(*script.refuse_at_open));
            },
            asio::detached);
    } else if (script.refuse_at_open) {
        text(refusal_json(*script.refuse_at_open));
    }

    std::vector<std::string> finals;
    std::size_t committed = 0, audio_bytes = 0, binary_frames = 0;
    bool ended = false;
    bool dropped = false;
    auto segments = [&](std::optional<std::string> interim) {
        Json segs = Json::array();
        for (const auto& f : finals) segs.push_back(Json{{"text", f}, {"final", true}});
        if (interim) segs.push_back(Json{{"text", *interim}, {"final", false}});
        return segs;
    };

    beast::flat_buffer in;
    for (;;) {
        co_await ws->async_read(in, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == websocket::error::closed) state->record(index, [](SpeechConnection& c) { c.closed_by_client = true; });
            break;
        }
        std::string data = beast::buffers_to_string(in.data());
        in.consume(in.size());
        bool binary = !ws->got_text();
        state->record(index, [&](SpeechConnection& c) {
            c.frames.push_back({binary, data});
            if (binary) c.audio_bytes += data.size();
        });
        if (binary) {
            audio_bytes += data.size();
            ++binary_frames;
            if (script.drop_after_frames && binary_frames >= *script.drop_after_frames) {
                send(Out{Out::Kind::Drop, {}, 0, {}});
                dropped = true;
                break;
            }
            if (script.close_after_frames && binary_frames >= *script.close_after_frames) {
                send(Out{Out::Kind::Close, {}, script.close_code, script.close_reason});
                break;
            }
            if (script.refuse_after_frames && binary_frames >= *script.refuse_after_frames) {
                text(refusal_json(script.refusal));
                continue;
            }
            if (script.interim && !ended) {
                std::optional<std::string> interim;
                if (finals.size() < script.words.size()) {
                    const auto& next = script.words[finals.size()];
                    interim = next.substr(0, next.find(' '));
                }
                std::vector<std::string> all = finals;
                if (interim) all.push_back(*interim);
                text(json_compact(Json{{"type", "vexo.words"}, {"final", false}, {"text", join(all)},
                                       {"segments", segments(interim)}, {"committedBytes", committed}}));
            }
            continue;
        }
        auto msg = parse_json(data);
        std::string type = msg && msg->is_object() && msg->contains("type") && (*msg)["type"].is_string()
                               ? (*msg)["type"].get<std::string>()
                               : "";
        if (type == "vexo.ping") {
            state->record(index, [](SpeechConnection& c) { ++c.pings; });
        } else if (type == "vexo.commit") {
            state->record(index, [&](SpeechConnection& c) { c.commits.push_back(audio_bytes); });
            if (finals.size() < script.words.size()) {
                finals.push_back(script.words[finals.size()]);
                committed = audio_bytes;
                text(json_compact(Json{{"type", "vexo.words"}, {"final", false}, {"text", join(finals)},
                                       {"segments", segments(std::nullopt)}, {"committedBytes", committed}}));
                if (script.segment_polish)
                    text(json_compact(Json{{"type", "vexo.polished"}, {"index", finals.size() - 1},
                                           {"text", finals.back() + " (polished)"}}));
            }
        } else if (type == "vexo.end") {
            ended = true;
            state->record(index, [](SpeechConnection& c) { c.end_received = true; });
            if (script.chatter_after_end) {
                asio::co_spawn(
                    io,
                    [io, text, alive]() -> asio::awaitable<void> {
                        asio::steady_timer t(io);
                        for (int i = 0; *alive; ++i) {
                            t.expires_after(std::chrono::milliseconds(100));
                            error_code e;
                            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, e));
                            if (!*alive) co_return;
                            text(R"({"type":"vexo.words","final":false,"text":"still talking )" + std::to_string(i) +
                                 "\"}");
                        }
                    },
                    asio::detached);
            }
            if (script.ignore_end || script.chatter_after_end) continue;
            if (script.drop_after_end) {
                send(Out{Out::Kind::Drop, {}, 0, {}});
                dropped = true;
                break;
            }
            std::vector<std::string> all = finals;
            for (std::size_t i = finals.size(); i < script.words.size(); ++i) all.push_back(script.words[i]);
            finals = all;
            bool polish = script.polish != SpeechScript::Polish::None;
            text(json_compact(Json{{"type", "vexo.words"}, {"final", true},
                                   {"text", script.final_text.value_or(join(all))},
                                   {"segments", segments(std::nullopt)}, {"committedBytes", audio_bytes},
                                   {"polish", polish}, {"polishEarly", script.polish_early}}));
            if (polish) {
                bool changed = script.polish == SpeechScript::Polish::Changed;
                Json p{{"type", "vexo.polished"}, {"whole", true}, {"changed", changed}, {"ms", 120},
                       {"early", script.polish_early}, {"calls", 1}};
                if (changed) p["text"] = script.polished_text;
                if (script.polish == SpeechScript::Polish::NotKept) p["kept"] = false;
                text(json_compact(p));
            }
            if (script.close_after_end) send(Out{Out::Kind::Close, {}, *script.close_after_end, {}});
            else send(Out{Out::Kind::Drop, {}, 0, {}});
        }
    }
    if (dropped) {
        // What the client sends until it sees the drop is read and thrown away: closing with
        // unread bytes would turn the drop into a reset, depending on the client's timing.
        std::array<char, 4096> sink;
        auto& raw = beast::get_lowest_layer(*ws).socket();
        do {
            co_await raw.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        } while (!ec);
    }
    // Let queued messages (a close, a drop) go out before the writer ends.
    asio::steady_timer linger(io, std::chrono::milliseconds(200));
    co_await linger.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    *alive = false;
    out->close();
    beast::get_lowest_layer(*ws).socket().close(ec);
}

}  // namespace

struct SpeechSocketServer::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::shared_ptr<SpeechState> state = std::make_shared<SpeechState>();
    std::uint16_t port = 0;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, read_and_serve(state, beast::tcp_stream(std::move(socket))), asio::detached);
        }
    }

    static asio::awaitable<void> read_and_serve(std::shared_ptr<SpeechState> state, beast::tcp_stream socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        error_code ec;
        co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await serve_speech(std::move(state), std::move(socket), std::move(req));
    }
};

SpeechSocketServer::SpeechSocketServer() : impl_(std::make_shared<Impl>()) {}
SpeechSocketServer::~SpeechSocketServer() { stop(); }

Result<void> SpeechSocketServer::start(std::uint16_t port) {
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(ep.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("speech socket: " + ec.message());
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
    return {};
}

void SpeechSocketServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->io.stop();
    impl_->thread.join();
    error_code ec;
    impl_->acceptor.close(ec);
}

std::uint16_t SpeechSocketServer::port() const { return impl_->port; }
std::string SpeechSocketServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void SpeechSocketServer::set_scripts(std::vector<SpeechScript> scripts) { control().set_scripts(std::move(scripts)); }
std::vector<SpeechConnection> SpeechSocketServer::connections() { return control().connections(); }
bool SpeechSocketServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) {
    return control().wait_for_connections(n, timeout);
}
SpeechSocketControl SpeechSocketServer::control() { return SpeechSocketControl(impl_->state); }

void SpeechSocketControl::set_scripts(std::vector<SpeechScript> scripts) {
    std::lock_guard guard(state_->lock);
    state_->scripts = std::move(scripts);
}

std::vector<SpeechConnection> SpeechSocketControl::connections() {
    std::lock_guard guard(state_->lock);
    return state_->records;
}

void SpeechSocketControl::clear() {
    std::lock_guard guard(state_->lock);
    state_->records.clear();
    state_->scripts = {SpeechScript{}};
}

bool SpeechSocketControl::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, timeout, [&] { return state_->records.size() >= n; });
}

namespace {
std::mutex g_services_lock;
std::map<const DevService*, std::shared_ptr<SpeechState>> g_services;

std::shared_ptr<SpeechState> state_of(const DevService& service) {
    std::lock_guard guard(g_services_lock);
    auto& slot = g_services[&service];
    if (!slot) slot = std::make_shared<SpeechState>();
    return slot;
}
}  // namespace

SpeechSocketControl speech_socket(DevService& service) { return SpeechSocketControl(state_of(service)); }

void add_speech_routes(DevService& service) {
    auto state = state_of(service);
    // A fresh service at the same address starts with the default script and no record.
    SpeechSocketControl(state).clear();
    service.upgrade_route(std::string(kSpeechPath), [state](Upgrade& up) -> Task<void> {
        co_await serve_speech(state, std::move(up.stream), std::move(up.request));
    });
}

}  // namespace vexo::devservice
