// The verification: the download operation with every installed file read afresh.
#include "commands/download/verify_client.h"

#include <string>

#include "commands/download/start_download.h"
#include "commands/download/update_lock.h"
#include "commands/game/client_process.h"

namespace commands::download {

runtime::Status verify_client(runtime::EventSink& events) {
    const DownloadRequest request = request_download();
    auto hold = hold_update_lock();
    if (!hold) return runtime::fail(hold.error());
    // Files the running game holds open are neither read reliably nor replaced safely.
    if (commands::game::is_client_running()) return runtime::fail(std::string(kClientRunningVerifyError));
    return start_download(events, *hold, request, InstallReading::read_every_file, "verify_client");
}

}  // namespace commands::download
