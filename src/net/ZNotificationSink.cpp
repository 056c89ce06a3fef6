#include "zutils/ZNotificationSink.h"

#include <atomic>
#include <mutex>

#include "zutils/ZKernelHandle.h"

#include "net/ZNotificationWindowClass.h"

namespace {

std::atomic<bool> classRegistered{false};
// Set when RegisterClassW made the class (not when it already existed).
std::atomic<bool> classOwned{false};
std::mutex registrationLock;
ZReportMessageParams registrationError;

ZNotificationSink* AttachedSink(HWND window)
{
    return reinterpret_cast<ZNotificationSink*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void Detach(HWND window)
{
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
}

// Has the owner thread's message loop destroy window, and waits for it.
void DestroyForeignWindow(HWND window, const ZNotificationSink* sink)
{
    if (!IsWindow(window))
        return;
    // Detached first: messages queued ahead of WM_CLOSE must not reach a sink
    // that is going away or now lives on another thread.
    if (AttachedSink(window) == sink)
        Detach(window);
    const ZKernelHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done)
        return;
    if (PostMessageW(window, WM_CLOSE, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(done.get())))
        WaitForSingleObject(done.get(), INFINITE);
}

LRESULT CALLBACK NotificationWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE) {
        // The owner's end of a destroy from another thread, which names the
        // window itself; a WM_CLOSE from anyone else carries no event to set.
        if (reinterpret_cast<HWND>(wParam) != window)
            return 0;
        Detach(window);
        DestroyWindow(window);
        if (lParam != 0)
            SetEvent(reinterpret_cast<HANDLE>(lParam));
        return 0;
    }
    ZNotificationSink* sink = AttachedSink(window);
    if (message == WM_TIMER)
        return sink != nullptr ? sink->OnTimer(wParam) : DefWindowProcW(window, message, wParam, lParam);
    if (message >= WM_USER)
        return sink != nullptr ? sink->OnMessage(message, wParam, lParam) : 0;
    return DefWindowProcW(window, message, wParam, lParam);
}

}

ZNotificationSink::ZNotificationSink() noexcept : window(nullptr), ownerThread(0)
{
}

ZNotificationSink::~ZNotificationSink()
{
    if (window != nullptr)
        DestroyNotificationWindow();
}

bool ZNotificationSink::Create()
{
    return CreateNotificationWindow();
}

bool ZNotificationSink::CreateNotificationWindow()
{
    const DWORD thread = GetCurrentThreadId();
    if (window != nullptr && ownerThread == thread)
        return true;
    if (!classRegistered.load()) {
        std::lock_guard<std::mutex> hold(registrationLock);
        error = registrationError;
        return false;
    }
    HWND created = CreateWindowExW(0, ClassName, ClassName, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0,
                                   GetParentWindow(), nullptr, nullptr, nullptr);
    if (created == nullptr) {
        error.Reset(GetLastError());
        return false;
    }
    SetWindowLongPtrW(created, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    HWND previous = window;
    window = created;
    ownerThread = thread;
    if (previous != nullptr)
        DestroyForeignWindow(previous, this);
    return true;
}

void ZNotificationSink::DestroyNotificationWindow()
{
    if (window == nullptr)
        return;
    if (ownerThread == GetCurrentThreadId()) {
        Detach(window);
        DestroyWindow(window);
    } else {
        DestroyForeignWindow(window, this);
    }
    window = nullptr;
}

LRESULT ZNotificationSink::OnMessage(UINT, WPARAM, LPARAM)
{
    return 0;
}

LRESULT ZNotificationSink::OnTimer(UINT_PTR)
{
    return 0;
}

HWND ZNotificationSink::GetParentWindow()
{
    return HWND_MESSAGE;
}

bool ZNotificationSink::RegisterWindowClass()
{
    WNDCLASSW windowClass{};
    windowClass.style = CS_VREDRAW;
    windowClass.lpfnWndProc = NotificationWindowProc;
    windowClass.cbWndExtra = 4;
    windowClass.lpszClassName = ClassName;
    const bool made = RegisterClassW(&windowClass) != 0;
    const DWORD failure = made ? ERROR_SUCCESS : GetLastError();
    const bool registered = made || failure == ERROR_CLASS_ALREADY_EXISTS;

    std::lock_guard<std::mutex> hold(registrationLock);
    if (made)
        classOwned = true;
    classRegistered = registered;
    if (!registered)
        registrationError.Reset(failure);
    return registered;
}

void ZUnregisterNotificationClass() noexcept
{
    if (classOwned.exchange(false) && UnregisterClassW(ZNotificationSink::ClassName, nullptr))
        classRegistered = false;
}
