// A folder picker drawn as a dialog over a window. Folders are listed off the GUI thread (lane), so a slow or
// hung mount shows "…" instead of freezing every window; a folder that cannot be listed says why in the
// dialog and the user goes up or elsewhere. The lane lists one folder at a time; a picker that asks while it
// is busy (even one opened after a picker whose listing is still stuck was closed) lists once it frees. done
// receives the chosen folder's path, or nothing when the picker was dismissed. GUI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/background.h"
#include "desktop/gui_dialogs.h"

namespace qm::desktop {

// Starts in start (the home folder when start is blank or cannot be listed); the dialog's id.
gui::Dialogs::Id pickFolder(gui::Dialogs& dialogs, Background& lane, std::string start,
                            std::function<void(std::optional<std::string>)> done);

}  // namespace qm::desktop
