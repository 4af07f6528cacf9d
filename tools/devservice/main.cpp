// vexo-devservice: the stand-in service as a process. Prints its port on the first line of standard
// output, then answers until it receives SIGINT or SIGTERM (on Windows: Ctrl+C, Ctrl+Break or the
// console closing), or its standard input (a pipe or a terminal) reaches its end. "--words TEXT" makes the speech socket and the clip upload answer TEXT
// for whatever they hear (the stand-in recognises nothing; this is the script of a known clip).
#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

int main(int argc, char** argv) {
    unsigned long port = 0;
    std::optional<std::string> words;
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
        } else {
            std::fprintf(stderr, "usage: vexo-devservice [--port N] [--words TEXT]\n");
            return 2;
        }
    }

#ifdef _WIN32
    ::SetConsoleCtrlHandler(on_console_stop, TRUE);
#else
    // Block the stop signals before any thread starts, so only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif

    vexo::devservice::DevService service;
    if (words) {
        vexo::devservice::SpeechScript script;
        script.words = {*words};
        vexo::devservice::speech_socket(service).set_scripts({script});
        vexo::devservice::TranscribeRoute::install(service)->set_default_words(*words);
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
    sigwait(&stop_signals, &received);
#endif
    service.stop();
    return 0;
}
