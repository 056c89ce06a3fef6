#include "zhost/ZHostServices.h"

#include "zhost/ZHostDispatcher.h"
#include "zutils/IDispatcher.h"

#include "ZCompletionPort.h"
#include "ZHostListener.h"
#include "ZHostSocket.h"

ZHostServices::ZHostServices(unsigned workerThreads)
    : port(ZAdoptRef(new ZCompletionPort())), dispatcher(ZShareRef(ZHostDispatcher::Shared()))
{
    SetDefaultDispatcher(dispatcher.get());
    startError = dispatcher->Start();
    dispatcherStarted = startError == 0;
    if (startError == 0)
        startError = port->Start(workerThreads);
    if (startError != 0)
        Stop();
}

ZHostServices::~ZHostServices()
{
    if (Stop() != 0)
        StopWithoutWaiting();
}

bool ZHostServices::IsRunning() const
{
    return port->IsRunning() && dispatcher->IsRunning();
}

bool ZHostServices::OnOwnThread() const
{
    return port->IsWorkerThread() || dispatcher->IsDispatcherThread();
}

std::uint32_t ZHostServices::Stop()
{
    if (OnOwnThread())
        return ERROR_POSSIBLE_DEADLOCK;
    AcquireSRWLockExclusive(&stopping);
    if (!stopped) {
        stopped = true;
        port->Stop();
        if (dispatcherStarted)
            dispatcher->Stop();
    }
    ReleaseSRWLockExclusive(&stopping);
    return 0;
}

void ZHostServices::StopWithoutWaiting()
{
    AcquireSRWLockExclusive(&stopping);
    if (!stopped) {
        stopped = true;
        port->BeginStop();
        if (dispatcherStarted)
            dispatcher->StopLater();
    }
    ReleaseSRWLockExclusive(&stopping);
}

ISocket* ZHostServices::CreateSocket()
{
    if (!port->IsRunning())
        return nullptr;
    return new ZHostSocket(port.get(), dispatcher.get());
}

IHostListener* ZHostServices::CreateListener()
{
    if (!port->IsRunning())
        return nullptr;
    return new ZHostListener(port.get(), dispatcher.get());
}
