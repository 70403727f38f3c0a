// The shell's answers to the callbacks of a module page: the sign-in, connection, proxy and save-error
// dialogs, and the connection settings kept in the shell's ini file. The modules page hands these to
// every module page it creates.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/KWModuleContainer.h"

namespace kw::shell {

// The handlers of the container events: the state reports are left to the container itself; connection
// stages, messages, progress and errors drive the connection dialog; the sign-in goes through
// ModuleRaiseLoginDlg; a successful sign-in through Broadcast (see BroadcastConnected); the last
// connection settings come from section "USER" of IniFileName; save errors and proxy sign-ins show
// their dialogs. The dialogs a module waits for (sign-in, progress, proxy, save error) are asked on the
// module's workers and open window-modal over the sending container.
TModuleContainerEvents ModuleDialogHandlers(
    const std::string& IniFileName,
    std::function<bool(TKWModuleContainer* Sender, TConnectionProperties* Properties)> Broadcast);

// The sign-in dialog on Properties, over Over (the active window when none); afterwards, when the user
// chose not to keep the password, the password stored in section "USER" of IniFileName is wiped. Answers
// the dialog's answer. Asked on a worker thread (see TfmLogin::Execute).
bool ModuleRaiseLoginDlg(TConnectionProperties& Properties, const std::string& IniFileName, QWidget* Over = nullptr);

// Stores Properties as section "USER" of IniFileName and tells every module of Loaded but Sender that
// the user is signed in. True.
bool BroadcastConnected(TKWModuleContainer* Sender, const TConnectionProperties& Properties,
                        const std::string& IniFileName, const std::vector<TKWModuleContainer*>& Loaded);

}  // namespace kw::shell
