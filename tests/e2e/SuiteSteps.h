// Steps the end-to-end tests of the recovery module share: the suite started as a user starts it and closed, the
// module's pages walked by their dump (back to the devices page, a target folder typed), and the readers of what
// a recovery saved. Each takes the session, desktop, sandbox and windows of its test.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/XSession.h"

namespace kwtest {

// The md5 of a file, as md5sum prints it.
std::string Md5(const std::filesystem::path& File);
std::string BaseName(const std::string& Path);
// The non-empty lines of Text, each split at its tabs.
std::vector<std::vector<std::string>> TabLines(const std::string& Text);
// The regular files under Dir by their path below it, each with its MD5.
std::map<std::string, std::string> SavedSums(const std::filesystem::path& Dir);

// The control Name of the page dump Text (of its shown dialog Dialog, when given); whether it is shown enabled;
// its text, empty when it is not shown.
std::optional<TControl> Widget(const std::string& Text, const std::string& Name, const std::string& Dialog = "");
bool Enabled(const std::string& Text, const std::string& Name);
std::string TextOf(const std::string& Text, const std::string& Name);
// The index among the devices list's shown rows of the first whose name IsRow accepts; -1 if none.
int DrivesRow(const std::string& Text, const std::function<bool(const std::string&)>& IsRow);

// The suite started as a user starts it, running the shell of Folder (Suite), Desk on Session, and Main the
// shell's window once its start page is painted.
void StartShell(const TXSession& Session, const std::string& Folder, const TWindowSandbox& Sandbox,
                std::unique_ptr<TDesktopProgram>& Suite, std::unique_ptr<TDesktop>& Desk, std::optional<TWindow>& Main);
// Once a tile of the start page was clicked: Main the shell's window grown to hold the module.
void WaitForModule(TDesktop& Desk, const TDesktopProgram& Suite, std::optional<TWindow>& Main);
// Both, the start page's tile of the object name Tile clicked between, up to the devices page once Ready (when
// given) accepts it too.
void StartOnDevicesPage(const TXSession& Session, const std::string& Folder, const TWindowSandbox& Sandbox,
                        std::unique_ptr<TDesktopProgram>& Suite, std::unique_ptr<TDesktop>& Desk,
                        std::optional<TWindow>& Main, const std::string& Tile,
                        const std::function<bool(const std::string&)>& Ready = {});
// The desktop and the suite's programs (the shell and the server) gone, before what they held open and the
// test's folders.
void EndSuite(std::unique_ptr<TDesktop>& Desk, std::unique_ptr<TDesktopProgram>& Suite);
// A picture's step number, two digits.
std::string StepNumber(int Step);
// The shell's window closed, its question answered Yes: the suite ends with 0 and no sanitizer's report.
void CloseShell(TDesktop& Desk, const TWindow& Main, TDesktopProgram& Suite);

// How a test waits for a page of the module's window and clicks its controls: its own waits may answer what
// comes meanwhile (the read-error boxes of a failing disk).
struct TPageSteps {
  // The page dump once Ready accepts it; empty after TimeoutMs.
  std::function<std::string(const std::function<bool(const std::string&)>& Ready, int TimeoutMs)> Until;
  // Clicks the named control once it is enabled; false when it never was.
  std::function<bool(const std::string& Name)> Click;
};

// Back on each page up to the devices page (or a page whose position Stop accepts), every question answered Yes.
void BackToDevices(TDesktop& Desk, const TWindow& Main, const TWindowSandbox& Sandbox, const TPageSteps& Steps,
                   const std::function<bool(int Position)>& Stop = {});
// On the target page: the disk chosen as the target, the folder Target made and typed until the path field
// shows it.
void TypeTarget(TDesktop& Desk, const TPageSteps& Steps, const std::filesystem::path& Target);

}  // namespace kwtest
