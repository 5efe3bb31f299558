// Test support: the Linux-side Python peer of the socket tests
// (socket_peer.py beside the test programs), driven over a loopback control
// connection one command line at a time. It uses plain Winsock, none of the
// library's socket code.
//
// A Wine process cannot wait for a Linux one, so the peer is told the
// control port and a time limit on its command line and ends itself: on
// "quit", when the control connection closes, or when the limit runs out.
#pragma once
// After a windows.h of its own, mingw's winsock2.h only warns about the order.
#if defined(_WINSOCKAPI_) && !defined(_WINSOCK2API_)
#undef _WINSOCKAPI_
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <string>
#include <vector>
#include "process_runner.h"

namespace testing_support {

class PythonPeer {
public:
    PythonPeer() {
        WSADATA data;
        m_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~PythonPeer() {
        if (m_control != INVALID_SOCKET) {
            Command("quit");
            closesocket(m_control);
        }
        if (m_started) WSACleanup();
    }

    // Starts the peer and waits up to 10 s for it to call back.
    bool Start(unsigned limitSeconds = 30) {
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (listener == INVALID_SOCKET || bind(listener, (sockaddr*)&address, sizeof address) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, (sockaddr*)&address, &length) != 0) {
            closesocket(listener);
            return false;
        }
        std::wstring script = UnixPath(TestFolder() + L"socket_peer.py");
        std::wstring commandLine = L"python3 " + script + L" " + std::to_wstring(ntohs(address.sin_port)) + L" " +
                                   std::to_wstring(limitSeconds);
        // Its standard handles lead nowhere, so that nothing waits on them.
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
        STARTUPINFOW si = {sizeof si};
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = si.hStdOutput = si.hStdError = nul;
        PROCESS_INFORMATION pi = {};
        BOOL started = testing_support::StartProcess(L"Z:\\usr\\bin\\python3", &commandLine[0], nullptr, TRUE,
                                                     CREATE_NO_WINDOW, &si, &pi);
        CloseHandle(nul);
        if (started) {
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            fd_set set;
            FD_ZERO(&set);
            FD_SET(listener, &set);
            timeval timeout = {10, 0};
            if (select(0, &set, nullptr, nullptr, &timeout) == 1) m_control = accept(listener, nullptr, nullptr);
        }
        closesocket(listener);
        return m_control != INVALID_SOCKET;
    }

    // One command, one answer line (empty when the peer did not answer
    // within the time, 10 s unless a longer run is asked for).
    std::string Command(const std::string& line, DWORD timeout = 10000) {
        std::string out = line + "\n";
        if (send(m_control, out.data(), (int)out.size(), 0) != (int)out.size()) return std::string();
        std::string answer;
        DWORD deadline = GetTickCount() + timeout;
        for (;;) {
            size_t end = m_pending.find('\n');
            if (end != std::string::npos) {
                answer = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return answer;
            }
            fd_set set;
            FD_ZERO(&set);
            FD_SET(m_control, &set);
            long left = (long)(deadline - GetTickCount());
            if (left <= 0) return std::string();
            timeval timeout = {left / 1000, (left % 1000) * 1000};
            if (select(0, &set, nullptr, nullptr, &timeout) != 1) return std::string();
            char buffer[512];
            int got = recv(m_control, buffer, sizeof buffer, 0);
            if (got <= 0) return std::string();
            m_pending.append(buffer, got);
        }
    }

    // The number after a "port N" or "ok N" answer, or -1.
    static int Number(const std::string& answer) {
        size_t space = answer.find(' ');
        if (space == std::string::npos) return -1;
        return atoi(answer.c_str() + space + 1);
    }

    static std::string Hex(const void* data, size_t size) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (size_t i = 0; i < size; ++i) {
            unsigned char b = static_cast<const unsigned char*>(data)[i];
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        return hex;
    }
    static std::string Hex(const std::string& text) { return Hex(text.data(), text.size()); }

private:
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // Wine shows the Unix root as drive Z:.
    static std::wstring UnixPath(std::wstring path) {
        if (path.compare(0, 3, L"Z:\\") == 0 || path.compare(0, 3, L"z:\\") == 0) path.erase(0, 2);
        for (wchar_t& c : path)
            if (c == L'\\') c = L'/';
        return path;
    }

    bool m_started = false;
    SOCKET m_control = INVALID_SOCKET;
    std::string m_pending;
};

} // namespace testing_support
