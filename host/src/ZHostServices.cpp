#include "zhost/ZHostServices.h"

#include "zhost/ZHostDispatcher.h"
#include "zutils/IDispatcher.h"

#include "ZCompletionPort.h"
#include "ZHostListener.h"
#include "ZHostSocket.h"

ZHostServices::ZHostServices(unsigned workerThreads, ZHostDestinations destinations)
    : port(ZAdoptRef(new ZCompletionPort())),
      dispatcher(ZShareRef(ZHostDispatcher::Shared())),
      destinations(destinations)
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
    End(!OnOwnThread());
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
    End(true);
    return 0;
}

void ZHostServices::End(bool wait)
{
    AcquireSRWLockExclusive(&stopping);
    if (!stopped) {
        stopped = true;
        if (wait)
            port->Stop();
        else
            port->BeginStop();
        if (dispatcherStarted && wait)
            dispatcher->Stop();
        else if (dispatcherStarted)
            dispatcher->StopLater();
    }
    ReleaseSRWLockExclusive(&stopping);
}

ISocket* ZHostServices::CreateSocket()
{
    if (!port->IsRunning())
        return nullptr;
    return new ZHostSocket(port.get(), dispatcher.get(), destinations);
}

IHostListener* ZHostServices::CreateListener()
{
    if (!port->IsRunning())
        return nullptr;
    return new ZHostListener(port.get(), dispatcher.get());
}
