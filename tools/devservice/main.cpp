// vexo-devservice: the stand-in service as a process. Prints its port on the first line of standard
// output, then answers until it receives SIGINT or SIGTERM (on Windows: Ctrl+C, Ctrl+Break or the
// console closing), or its standard input (a pipe or a terminal) reaches its end. "--words TEXT" makes the speech socket and the clip upload answer TEXT
// for whatever they hear (the stand-in recognises nothing; this is the script of a known clip).
// "--final-words TEXT" is "--words TEXT" with the words final at the socket's first audio, as if a
// pause had committed them; "--interim-words TEXT" is "--words TEXT" with the words interim, whole,
// until the hold's end (no pause makes them final). "--upload-words TEXT" makes only the clip upload answer TEXT: the speech socket hears no words,
// so a hold's clip goes up. "--refuse-upload STATUS[:SECONDS[:CODE]]" (not on Windows) refuses the
// first clip upload with that status (and a Retry-After of that many seconds, and a body naming
// that code) and holds the next ones unanswered until the service recovers, when it receives
// SIGUSR1.
#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "devservice/conditions.hpp"
#include "devservice/devservice.hpp"
#include "devservice/speech_socket.hpp"
#include "devservice/transcribe_route.hpp"

#ifdef _WIN32
namespace {

// Windows has no stop signals to wait for: the console's stop events and the end of standard input
// both land here.
std::mutex stop_lock;
std::condition_variable stop_changed;
bool stop_requested = false;

void request_stop() {
    {
        std::lock_guard guard(stop_lock);
        stop_requested = true;
    }
    stop_changed.notify_all();
}

BOOL WINAPI on_console_stop(DWORD) {
    request_stop();
    return TRUE;
}

}  // namespace
#endif

#ifndef _WIN32
namespace {

// "STATUS", "STATUS:SECONDS" or "STATUS:SECONDS:CODE": the service's refusal, the wait it asks
// for, and the code its body names (none: an empty body object).
std::optional<vexo::devservice::Answer> upload_refusal(std::string_view text) {
    std::optional<std::string> code;
    if (const auto first = text.find(':'); first != std::string_view::npos) {
        if (const auto second = text.find(':', first + 1); second != std::string_view::npos) {
            code = std::string(text.substr(second + 1));
            text = text.substr(0, second);
            if (code->empty()) return std::nullopt;
        }
    }
    const auto colon = text.find(':');
    auto number = [](std::string_view digits) -> std::optional<unsigned long> {
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        return std::stoul(std::string(digits));
    };
    const auto status = number(text.substr(0, colon));
    if (!status || *status < 400 || *status > 599) return std::nullopt;
    auto answer = vexo::devservice::Answer::json(static_cast<unsigned>(*status),
                                                 code ? vexo::Json{{"code", *code}} : vexo::Json::object());
    if (colon != std::string_view::npos) {
        const auto seconds = number(text.substr(colon + 1));
        if (!seconds) return std::nullopt;
        answer.header("Retry-After", std::to_string(*seconds));
    }
    return answer;
}

}  // namespace
#endif

int main(int argc, char** argv) {
    unsigned long port = 0;
    std::optional<std::string> words, upload_words;
    bool final_at_once = false;
    bool only_interim = false;
    std::optional<vexo::devservice::Answer> refusal;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || port > 65535) {
                std::fprintf(stderr, "vexo-devservice: invalid port: %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--words" && i + 1 < argc) {
            words = argv[++i];
        } else if (arg == "--final-words" && i + 1 < argc) {
            words = argv[++i];
            final_at_once = true;
        } else if (arg == "--interim-words" && i + 1 < argc) {
            words = argv[++i];
            only_interim = true;
        } else if (arg == "--upload-words" && i + 1 < argc) {
            upload_words = argv[++i];
#ifndef _WIN32
        } else if (arg == "--refuse-upload" && i + 1 < argc) {
            refusal = upload_refusal(argv[++i]);
            if (!refusal) {
                std::fprintf(stderr, "vexo-devservice: invalid refusal (STATUS[:SECONDS[:CODE]]): %s\n", argv[i]);
                return 2;
            }
#endif
        } else {
            std::fprintf(stderr,
                         "usage: vexo-devservice [--port N] [--words TEXT | --final-words TEXT | --interim-words TEXT | "
                         "--upload-words TEXT] "
                         "[--refuse-upload STATUS[:SECONDS[:CODE]]]\n");
            return 2;
        }
    }

#ifdef _WIN32
    ::SetConsoleCtrlHandler(on_console_stop, TRUE);
#else
    // Block the stop signals and the recovery signal before any thread starts, so only sigwait
    // below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif

    vexo::devservice::DevService service;
    std::shared_ptr<vexo::devservice::TranscribeRoute> uploads;
    if (words || upload_words) uploads = vexo::devservice::TranscribeRoute::install(service);
    if (words) {
        vexo::devservice::SpeechScript script;
        script.words = {*words};
        script.final_at_once = final_at_once;
        script.only_interim = only_interim;
        vexo::devservice::speech_socket(service).set_scripts({script});
        uploads->set_default_words(*words);
    }
    if (upload_words) {
        vexo::devservice::SpeechScript nothing_heard;
        nothing_heard.words = {};
        nothing_heard.final_text = "";
        vexo::devservice::speech_socket(service).set_scripts({nothing_heard});
        uploads->set_default_words(*upload_words);
    }
    auto recovered = std::make_shared<std::atomic<bool>>(false);
    if (refusal) {
        service.filter_answers([refusal, recovered, refused = std::make_shared<std::atomic<bool>>(false)](
                                   const vexo::devservice::Request& request, vexo::devservice::Answer answer) {
            if (request.method != "POST" || request.path != vexo::devservice::transcribe_path) return answer;
            if (!refused->exchange(true)) return *refusal;
            answer.held_until = recovered;
            return answer;
        });
    }
    auto started = service.start(static_cast<std::uint16_t>(port));
    if (!started) {
        std::fprintf(stderr, "vexo-devservice: %s\n", started.error().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(*started));
    std::fflush(stdout);

    // A parent that holds our standard input stops us by closing it; /dev/null does not count.
#ifdef _WIN32
    // NUL is a character device as a console is, but only a console has a console mode.
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD console_mode = 0;
    if (input != INVALID_HANDLE_VALUE && input != nullptr &&
        (::GetFileType(input) == FILE_TYPE_PIPE || ::GetConsoleMode(input, &console_mode))) {
        std::thread([input] {
            char buffer[256];
            DWORD got = 0;
            while (::ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            }
            request_stop();
        }).detach();
    }

    std::unique_lock guard(stop_lock);
    stop_changed.wait(guard, [] { return stop_requested; });
#else
    struct stat in {};
    if (fstat(STDIN_FILENO, &in) == 0 && (S_ISFIFO(in.st_mode) || isatty(STDIN_FILENO))) {
        std::thread([] {
            char buffer[256];
            while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            kill(getpid(), SIGTERM);
        }).detach();
    }

    int received = 0;
    while (sigwait(&stop_signals, &received) == 0 && received == SIGUSR1) recovered->store(true);
#endif
    service.stop();
    return 0;
}
