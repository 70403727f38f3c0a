/*
 * Shows an application error as a compact dialog with the message, and behind a button the
 * details: exception class, stack, system, loaded modules and the chain of focused controls. The
 * two free functions at the end lead to ExceptionHandler and ExceptionThreadHandler, which turn
 * the exception into text, call Prepare on a TExceptionDialogMail and open it window-modal without
 * waiting for it. The first showEvent queues CreateDetails, which completes the report and then
 * enables the buttons that show or send it. While gExceptionShowing is set, a further exception
 * gets a plain message box instead of a second report.
 */
#include "modulebase/ExceptDlg.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QStyle>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "modulebase/KWWorkerBridge.h"
#include "modulebase/UfmBaseForm.h"

namespace kw::drisket {

namespace {

// Set when a full report opens and cleared by the destroyed signal of its dialog, not by its
// closing.
bool gExceptionShowing = false;

// Serves both symbol names and typeid names: "St13runtime_error" becomes "std::runtime_error". A
// name that cannot be demangled, such as "main", comes back unchanged, and null gives an empty
// string. __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
QString Demangled(const char* Name) {
  if (!Name) return QString();
  int Status = 0;
  std::unique_ptr<char, void (*)(void*)> D(abi::__cxa_demangle(Name, nullptr, nullptr, &Status), std::free);
  return QString::fromLocal8Bit(Status == 0 && D ? D.get() : Name);
}

QString Title() { return QString::fromStdString(ApplicationTitle()); }

// A notice over the report, window-modal without a loop of its own.
void OpenNotice(QWidget* Over, QMessageBox::Icon Icon, const QString& Text) {
  // open() returns at once, so the box has to outlive this function; it lives on the heap and
  // frees itself when closed.
  auto* Box = new QMessageBox(Icon, Title(), Text, QMessageBox::Ok, Over);
  Box->setAttribute(Qt::WA_DeleteOnClose);
  Box->setWindowModality(Qt::WindowModal);
  Box->open();
}

struct TModuleLine {
  uintptr_t Base;
  QString Name;
};

// Called by dl_iterate_phdr once for each loaded object; Data is the vector to fill. The main
// program is listed with an empty name, so the path of the executable stands in for it. Returning
// 0 continues the walk, any other value would end it.
int CollectModule(dl_phdr_info* Info, size_t, void* Data) {
  auto* List = static_cast<std::vector<TModuleLine>*>(Data);
  QString Name = QString::fromLocal8Bit(Info->dlpi_name ? Info->dlpi_name : "");
  if (Name.isEmpty()) Name = QCoreApplication::applicationFilePath();
  List->push_back({static_cast<uintptr_t>(Info->dlpi_addr), Name});
  return 0;
}

// Builds the processor line from /proc/cpuinfo. The file repeats its fields for each logical
// processor, so the first value found is kept. Fields that are absent, or a file that cannot be
// opened, leave empty names and 0 MHz.
QString CpuName() {
  QFile F(QStringLiteral("/proc/cpuinfo"));
  QString Vendor, Model, Mhz;
  if (F.open(QIODevice::ReadOnly)) {
    for (const QByteArray& L : F.readAll().split('\n')) {
      const qsizetype C = L.indexOf(':');
      if (C < 0) continue;
      // The keys are padded with tabs before the colon, so both halves are trimmed: "cpu MHz\t\t:
      // 2893.202" gives the key "cpu MHz" and in the end the number 2893.
      const QByteArray K = L.left(C).trimmed(), V = L.mid(C + 1).trimmed();
      if (K == "vendor_id" && Vendor.isEmpty()) Vendor = QString::fromLatin1(V);
      if (K == "model name" && Model.isEmpty()) Model = QString::fromLatin1(V);
      if (K == "cpu MHz" && Mhz.isEmpty()) Mhz = QString::fromLatin1(V);
    }
  }
  return QStringLiteral("Processor: %1, %2, %3 MHz %4")
      .arg(Vendor, Model)
      .arg(int(Mhz.toDouble()))
      .arg(QSysInfo::currentCpuArchitecture());
}

// Separate debug files from the system's own folders; with a debuginfod server configured none at all, so
// that a report never waits on the network.
int LocalDebuginfo(Dwfl_Module* Module, void** UserData, const char* ModName, Dwarf_Addr Base, const char* File,
                   const char* DebugLink, GElf_Word Crc, char** DebugName) {
  // An empty variable counts as unset. With -1 libdwfl takes it that there is no separate debug
  // file and works with what the mapped file itself holds.
  if (const char* Urls = std::getenv("DEBUGINFOD_URLS"); Urls && *Urls) return -1;
  return dwfl_standard_find_debuginfo(Module, UserData, ModName, Base, File, DebugLink, Crc, DebugName);
}

// The running process as elfutils sees it: every mapped file, its symbol table (the full one where the file
// keeps it: the dynamic one names only the exports, and a module exports two functions) and its line table.
class TProcessSymbols {
public:
  TProcessSymbols() {
    // Static because libdwfl keeps the pointer to the callbacks for as long as the session lives.
    static const Dwfl_Callbacks Callbacks = {
        .find_elf = dwfl_linux_proc_find_elf, .find_debuginfo = LocalDebuginfo};
    FDwfl = dwfl_begin(&Callbacks);
    if (!FDwfl) return;
    dwfl_report_begin(FDwfl);
    const bool Reported = dwfl_linux_proc_report(FDwfl, getpid()) == 0;
    // The report must be ended even when reading the process map failed. On either failure FDwfl
    // goes back to null; Find then answers empty frames and CurrentStack falls back on dladdr.
    if (dwfl_report_end(FDwfl, nullptr, nullptr) != 0 || !Reported) {
      dwfl_end(FDwfl);
      FDwfl = nullptr;
    }
  }
  ~TProcessSymbols() {
    if (FDwfl) dwfl_end(FDwfl);
  }
  // The object owns FDwfl, and a copy would end the same session twice.
  TProcessSymbols(const TProcessSymbols&) = delete;
  TProcessSymbols& operator=(const TProcessSymbols&) = delete;

  // The frame of a return address: its file, function (with the distance of Address into it) and source
  // line, each empty where unknown. Lookups use the byte before the return address, inside the call: a call
  // at the very end of a function returns past it.
  struct TFrame {
    QString File, Function, Source;
    uint64_t Into = 0;
  };
  TFrame Find(uintptr_t Address) const {
    TFrame F;
    if (!FDwfl || Address == 0) return F;
    const Dwarf_Addr At = Address - 1;
    Dwfl_Module* M = dwfl_addrmodule(FDwfl, At);
    if (!M) return F;
    const char* Name = dwfl_module_info(M, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (Name) F.File = QFileInfo(QString::fromLocal8Bit(Name)).fileName();
    GElf_Off Offset = 0;
    GElf_Sym Sym{};
    if (const char* S = dwfl_module_addrinfo(M, At, &Offset, &Sym, nullptr, nullptr, nullptr)) {
      F.Function = Demangled(S);
      // Offset is counted from the byte before the return address, so one is added back. For a
      // function at 0x1000 and a return address of 0x1040 the lookup uses 0x103f, Offset is 0x3f
      // and Into is 0x40.
      F.Into = Offset + 1;
    }
    // libdwfl's own lookup comes first and LineOfUnits only when it finds nothing. Line stays 0
    // unless one of them sets it, and Source is then left empty.
    int Line = 0;
    const char* Src = nullptr;
    if (Dwfl_Line* L = dwfl_module_getsrc(M, At))
      Src = dwfl_lineinfo(L, nullptr, &Line, nullptr, nullptr, nullptr);
    else if (Dwarf_Line* L = LineOfUnits(M, At))
      Src = dwarf_linesrc(L, nullptr, nullptr), dwarf_lineno(L, &Line);
    if (Src && Line > 0)
      F.Source = QStringLiteral("%1:%2").arg(QFileInfo(QString::fromLocal8Bit(Src)).fileName()).arg(Line);
    return F;
  }

private:
  // The line of Address found unit by unit. elfutils finds a unit through the address table only, which
  // clang leaves out unless asked (-gdwarf-aranges); each unit's own address ranges say the same.
  static Dwarf_Line* LineOfUnits(Dwfl_Module* M, Dwarf_Addr Address) {
    Dwarf_Addr Bias = 0;
    Dwarf* D = dwfl_module_getdwarf(M, &Bias);
    if (!D) return nullptr;
    // The debug data counts addresses as the file was linked, and Bias is how far the module was
    // moved in memory. With a bias of 0x7f0000000000 the address 0x7f0000001234 is looked up as
    // 0x1234.
    const Dwarf_Addr At = Address - Bias;
    Dwarf_Off Offset = 0, Next = 0;
    size_t HeaderSize = 0;
    // dwarf_nextcu answers 0 for as long as there is a unit and sets Next to the header of the one
    // after it. The unit's own entry lies directly behind its header, hence Offset + HeaderSize.
    while (dwarf_nextcu(D, Offset, &Next, &HeaderSize, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die Unit;
      if (dwarf_offdie(D, Offset + HeaderSize, &Unit) && dwarf_haspc(&Unit, At) == 1)
        return dwarf_getsrc_die(&Unit, At);
      Offset = Next;
    }
    return nullptr;
  }
  Dwfl* FDwfl = nullptr;
};

}  // namespace

// Returns one text line for each frame, innermost first, leaving out the first Skip frames; frame
// 0 is this function itself. No more than 64 frames are taken, so a deeper stack loses its
// outermost callers. A Skip at or beyond the number of frames gives an empty list.
QStringList CurrentStack(int Skip) {
  void* Frames[64];
  const int N = backtrace(Frames, 64);
  // A fresh view each time: modules may have been loaded since the last report.
  const TProcessSymbols Symbols;
  QStringList Lines;
  for (int i = Skip; i < N; ++i) {
    const auto A = reinterpret_cast<uintptr_t>(Frames[i]);
    QString Line = QStringLiteral("[%1]").arg(quintptr(A), 16, 16, QLatin1Char('0'));
    TProcessSymbols::TFrame F = Symbols.Find(A);
    Dl_info Info{};
    // For addresses that elfutils cannot place in a file. dladdr knows only dynamic symbols, so
    // the function may stay empty here although the file is known. The distance is taken from the
    // symbol's start to the return address itself, which needs no correction by one.
    if (F.File.isEmpty() && dladdr(Frames[i], &Info) && Info.dli_fname) {
      F.File = QFileInfo(QString::fromLocal8Bit(Info.dli_fname)).fileName();
      if (Info.dli_sname) {
        F.Function = Demangled(Info.dli_sname);
        F.Into = A - reinterpret_cast<uintptr_t>(Info.dli_saddr);
      }
    }
    // A full line reads like "[00005580c0de1040] app Run() + 0x40 (Main.cpp:12)"; the parts that
    // are unknown are left out, down to the bare address.
    if (!F.File.isEmpty()) {
      Line += QLatin1Char(' ') + F.File;
      if (!F.Function.isEmpty()) Line += QStringLiteral(" %1 + 0x%2").arg(F.Function).arg(F.Into, 0, 16);
      if (!F.Source.isEmpty()) Line += QStringLiteral(" (%1)").arg(F.Source);
    }
    Lines << Line;
  }
  return Lines;
}

QString SendBugReportAddress() {
  QSettings S(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Kestrelwyn"), QStringLiteral("Drisket"));
  // The user's setting wins over the built-in address; one that is missing or only blanks does not
  // count.
  const QString A = S.value(QStringLiteral("CrashReport/SupportAddress")).toString().trimmed();
  return A.isEmpty() ? QString::fromLatin1(DefaultSupportAddress) : A;
}

bool ExceptionShowing() { return gExceptionShowing; }

QByteArray MailFileText(const QString& To, const QString& Subject, const QString& Body) {
  QByteArray Text;
  Text += "To: " + To.toUtf8() + "\r\n";
  Text += "Subject: " + Subject.toUtf8() + "\r\n";
  Text += "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toUtf8() + "\r\n";
  Text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n";
  // Mail programs that know X-Unsent open the file as a draft to be sent, not as a received
  // message. The empty line ends the headers.
  Text += "X-Unsent: 1\r\n\r\n";
  QString B = Body;
  // Existing CR LF pairs are first reduced to LF; otherwise the next step would turn them into CR
  // CR LF. "a\r\nb\nc" ends as "a\r\nb\r\nc".
  B.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  B.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  Text += B.toUtf8();
  return Text;
}

TExceptionDialog::TExceptionDialog(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("ExceptionDialog"));
  setWindowTitle(QStringLiteral("%1 - application error").arg(Title()));
  setMinimumWidth(200);
  setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  auto* Root = new QVBoxLayout(this);
  auto* Top = new QHBoxLayout;
  auto* Icon = new QLabel(this);
  Icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
  Icon->setAlignment(Qt::AlignTop);
  Top->addWidget(Icon);
  TextLabel = new QPlainTextEdit(this);
  TextLabel->setObjectName(QStringLiteral("TextLabel"));
  TextLabel->setReadOnly(true);
  TextLabel->setFrameShape(QFrame::NoFrame);
  TextLabel->setToolTip(QStringLiteral("Use Ctrl+C to copy the report to the clipboard"));
  TextLabel->setFixedHeight(fontMetrics().lineSpacing() * 4 + 8);
  Top->addWidget(TextLabel, 1);
  // Kept in a member so that TExceptionDialogMail can put its Send button into the same column.
  auto* Buttons = FButtons = new QVBoxLayout;
  OkBtn = new QPushButton(QStringLiteral("&OK"), this);
  OkBtn->setObjectName(QStringLiteral("OkBtn"));
  OkBtn->setDefault(true);
  connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
  DetailsBtn = new QPushButton(QStringLiteral("&Details"), this);
  DetailsBtn->setObjectName(QStringLiteral("DetailsBtn"));
  DetailsBtn->setToolTip(QStringLiteral("Show or hide additional information"));
  // Stays disabled until CreateDetails has filled the memo.
  DetailsBtn->setEnabled(false);
  connect(DetailsBtn, &QPushButton::clicked, this, [this] { SetDetailsVisible(!FDetailsVisible); });
  Buttons->addWidget(OkBtn);
  Buttons->addWidget(DetailsBtn);
  Buttons->addStretch();
  Top->addLayout(Buttons);
  Root->addLayout(Top);
  Bevel1 = new QFrame(this);
  Bevel1->setFrameShape(QFrame::HLine);
  Root->addWidget(Bevel1);
  DetailsMemo = new QPlainTextEdit(this);
  DetailsMemo->setObjectName(QStringLiteral("DetailsMemo"));
  DetailsMemo->setReadOnly(true);
  DetailsMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont Mono(QStringLiteral("DejaVu Sans Mono"));
  Mono.setStyleHint(QFont::Monospace);
  DetailsMemo->setFont(Mono);
  Root->addWidget(DetailsMemo, 1);
  // The height for the first time the details are opened; later SetDetailsVisible stores here the
  // height the dialog had before it was folded up.
  FExpandedHeight = 420;
  resize(640, FExpandedHeight);
  SetDetailsVisible(false);
}

TExceptionDialog::~TExceptionDialog() = default;

// Brings line ends to LF, trims, and closes the text with a full stop: "Disk error\r\n" becomes
// "Disk error.", while "Read Error." stays as it is. CR LF has to be replaced before the lone CR,
// or each pair would become two line breaks.
QString TExceptionDialog::MessageText(const QString& Message) {
  QString M = Message;
  M.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  M.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  M = M.trimmed();
  if (!M.endsWith(QLatin1Char('.'))) M += QLatin1Char('.');
  return M;
}

namespace {

// The message and class of E (the exception in flight when E is empty).
void Describe(std::exception_ptr E, QString& Message, QString& ClassName) {
  Message = QStringLiteral("Unknown exception");
  ClassName = QStringLiteral("unknown");
  // Names exceptions that do not derive from std::exception, for which the handlers below learn no
  // type: inside a handler for a thrown 42 this gives "int". Outside any handler there is no
  // current type and the name stays "unknown".
  if (const std::type_info* T = abi::__cxa_current_exception_type()) ClassName = Demangled(T->name());
  try {
    if (E) std::rethrow_exception(E);
  } catch (const std::exception& X) {
    Message = QString::fromLocal8Bit(X.what());
    // typeid on the reference yields the class actually thrown, so a std::runtime_error is not
    // reported as std::exception.
    ClassName = Demangled(typeid(X).name());
  } catch (...) {
  }
}

}  // namespace

void TExceptionDialog::ExceptionHandler(QObject*, std::exception_ptr E) {
  QString Message, ClassName;
  Describe(E, Message, ClassName);
  if (gExceptionShowing) {
    // The plain box, opened like the report: the failing code goes on at once.
    drisket::OpenWindowModal(new QMessageBox(QMessageBox::Critical, Title(), MessageText(Message), QMessageBox::Ok),
                             {});
    return;
  }
  try {
    // The 2 leaves out CurrentStack and this handler. The stack is taken here, after the exception
    // was caught, so it shows how the handler was reached and not the frames already unwound.
    ShowException(Message, ClassName, CurrentStack(2));
  } catch (...) {
    // Nothing may escape into the code that is reporting its failure. A flag left set without a
    // dialog would reduce every later exception to the plain box.
    gExceptionShowing = false;
  }
}

// Reports a failure of another thread. Stack comes from the caller, since a stack taken here would
// show this thread and not the one that failed. Closed is passed along with whichever window is
// opened, the full report or the plain box.
void TExceptionDialog::ExceptionThreadHandler(const QString& Thread, std::exception_ptr E, const QStringList& Stack,
                                              QWidget* Parent, std::function<void()> Closed) {
  QString Message, ClassName;
  Describe(E, Message, ClassName);
  QDialog* Shown = nullptr;
  if (gExceptionShowing) {
    Shown = new QMessageBox(QMessageBox::Critical, Title(), MessageText(Message), QMessageBox::Ok, Parent);
  } else {
    auto* Dialog = new TExceptionDialogMail(Parent);
    // Done before the flag is set, so that a throw in here does not leave it standing.
    Dialog->Prepare(Message, ClassName, Stack, true, Thread);
    // Showing until it is gone (it frees itself once closed, or goes with its parent).
    gExceptionShowing = true;
    QObject::connect(Dialog, &QObject::destroyed, [] { gExceptionShowing = false; });
    Shown = Dialog;
  }
  drisket::OpenWindowModal(Shown, [Closed = std::move(Closed)](int) {
    // Calling an empty std::function would throw, so Closed may be left empty.
    if (Closed) Closed();
  });
}

void TExceptionDialog::Prepare(const QString& Message, const QString& ClassName, const QStringList& Stack,
                               bool FromThread, const QString& Thread) {
  FStack = Stack;
  // Has to be read before the dialog opens and takes the focus itself; CreateReport later lists
  // this control and its parents.
  FActiveControl = QApplication::focusWidget();
  TextLabel->setPlainText(MessageText(Message));
  QStringList Head;
  Head << QStringLiteral("Exception class: %1").arg(ClassName);
  // A thread is identified by its name, otherwise the first stack line stands for the place of the
  // failure.
  if (FromThread)
    Head << QStringLiteral("Thread: %1").arg(Thread);
  else
    Head << QStringLiteral("Exception address: %1").arg(Stack.isEmpty() ? QStringLiteral("(none)") : Stack.first());
  Head << NextDetailBlock();
  // Replaces the whole text, so it has to come before CreateReport, which appends to it.
  DetailsMemo->setPlainText(Head.join(QLatin1Char('\n')));
}

void TExceptionDialog::ShowException(const QString& Message, const QString& ClassName, const QStringList& Stack) {
  // The application's, not a window's that may go first; modal, without a loop of its own: whatever
  // failed goes on at once, and the report counts as showing until it has gone.
  auto* Dialog = new TExceptionDialogMail;
  Dialog->Prepare(Message, ClassName, Stack, QThread::currentThread() != qApp->thread(),
                  QThread::currentThread()->objectName());
  gExceptionShowing = true;
  QObject::connect(Dialog, &QObject::destroyed, [] { gExceptionShowing = false; });
  drisket::OpenWindowModal(Dialog, {});
}

void TExceptionDialog::showEvent(QShowEvent* Event) {
  // Measured with the style and fonts it shows with, every button included.
  if (!FDetailsVisible) {
    // Zero makes SetDetailsVisible measure again instead of returning early, and also keeps it
    // from storing the present height as the expanded one.
    FCompactHeight = 0;
    SetDetailsVisible(false);
  }
  QDialog::showEvent(Event);
  // Showing the dialog again neither beeps nor builds the report twice. The timer below is bound
  // to this dialog, so it does not fire once the dialog is gone.
  if (FDetailsCreated) return;
  BeforeCreateDetails();
  QApplication::beep();
  // The dialog paints first; the details follow.
  QTimer::singleShot(0, this, [this] { CreateDetails(); });
}

void TExceptionDialog::CreateDetails() {
  if (FDetailsCreated) return;
  FDetailsCreated = true;
  BeforeCreateDetails();
  CreateReport(siStackList | siOsInfo | siModuleList | siActiveControls);
  // Puts the cursor back to the top, so that the memo opens on the exception class and not
  // somewhere in the module list.
  DetailsMemo->moveCursor(QTextCursor::Start);
  AfterCreateDetails();
  OkBtn->setEnabled(true);
  DetailsBtn->setEnabled(true);
  OkBtn->setFocus();
}

// Appends the blocks chosen by the bits of Kinds, each closed by NextDetailBlock. The stack and
// the controls are left out when there are none, even if their bit is set.
void TExceptionDialog::CreateReport(int Kinds) {
  QStringList L;
  if ((Kinds & siStackList) && !FStack.isEmpty()) {
    L << QStringLiteral("Stack list, generated %1").arg(QDateTime::currentDateTime().toString(Qt::ISODate));
    L << FStack;
    L << NextDetailBlock();
  }
  if (Kinds & siOsInfo) {
    // Zeroed, so that a failing uname leaves empty texts and not random bytes.
    utsname U{};
    uname(&U);
    L << QStringLiteral("System   : %1 %2, Version: %3, Build: %4, \"%5\"")
             .arg(QString::fromLocal8Bit(U.sysname), QSysInfo::prettyProductName(), QString::fromLocal8Bit(U.release),
                  QString::fromLocal8Bit(U.version), QString::fromLocal8Bit(U.machine));
    L << CpuName();
    if (QScreen* S = QGuiApplication::primaryScreen())
      L << QStringLiteral("Display  : %1x%2 pixels, %3 bpp").arg(S->size().width()).arg(S->size().height()).arg(S->depth());
    L << NextDetailBlock();
  }
  if (Kinds & siModuleList) {
    std::vector<TModuleLine> Modules;
    dl_iterate_phdr(&CollectModule, &Modules);
    // Ascending bases make it easy to place a stack address by eye: look for the last module whose
    // base does not exceed it.
    std::sort(Modules.begin(), Modules.end(), [](const auto& A, const auto& B) { return A.Base < B.Base; });
    L << QStringLiteral("List of loaded modules:");
    for (const auto& M : Modules) {
      L << QStringLiteral("[%1] %2").arg(quintptr(M.Base), 8, 16, QLatin1Char('0')).arg(M.Name);
      // Eleven blanks match "[", eight digits and "] ", which puts the note under the module name
      // when the base has eight digits. Longer bases are not cut and push the name to the right.
      L << QString(11, QLatin1Char(' ')) + QStringLiteral("(no version info)");
    }
    L << NextDetailBlock();
  }
  if ((Kinds & siActiveControls) && FActiveControl) {
    L << QStringLiteral("Active Controls hiearchy:");
    // Runs from the focused control outwards until a widget has no parent.
    for (QWidget* W = FActiveControl; W; W = W->parentWidget())
      L << QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(W->metaObject()->className()), W->objectName());
    L << NextDetailBlock();
  }
  DetailsMemo->appendPlainText(L.join(QLatin1Char('\n')));
}

QString TExceptionDialog::GetReportAsText() const {
  // The message, an empty line, then the details as they stand now: before CreateDetails has run
  // these are only the lines from Prepare. Both the clipboard and the mail take their text from
  // here.
  QString M = TextLabel->toPlainText();
  if (!M.endsWith(QLatin1Char('\n'))) M += QLatin1Char('\n');
  return M + QLatin1Char('\n') + DetailsMemo->toPlainText();
}

void TExceptionDialog::CopyReportToClipboard() { QApplication::clipboard()->setText(GetReportAsText()); }

void TExceptionDialog::keyPressEvent(QKeyEvent* Event) {
  if (Event->matches(QKeySequence::Copy)) {
    CopyReportToClipboard();
    QApplication::beep();
    return;
  }
  QDialog::keyPressEvent(Event);
}

void TExceptionDialog::SetDetailsVisible(bool Visible) {
  QString Caption = DetailsBtn->text();
  // Takes off the arrows of the previous state so that they do not pile up: "&Details >>" is
  // reduced to "&Details" and then becomes "<< &Details".
  Caption.remove(QStringLiteral("<<")).remove(QStringLiteral(">>"));
  Caption = Caption.trimmed();
  // A compact height of 0 means not measured yet, so the work is done even if the state does not
  // change.
  if (Visible == FDetailsVisible && FCompactHeight) return;
  if (Visible) {
    DetailsBtn->setText(QStringLiteral("<< ") + Caption);
    DetailsMemo->show();
    DetailsMemo->setEnabled(true);
    // The compact state pins the minimum and maximum to one height, so both limits must be moved
    // before resize can take effect. With a compact height of 150 the open dialog cannot be made
    // lower than 250.
    setMinimumHeight(FCompactHeight + 100);
    setMaximumHeight(QWIDGETSIZE_MAX);
    resize(width(), FExpandedHeight);
  } else {
    // Remembers the height the user gave the open dialog, before it shrinks.
    if (FCompactHeight) FExpandedHeight = height();
    DetailsBtn->setText(Caption + QStringLiteral(" >>"));
    // Must come before the measuring below, because a layout leaves hidden widgets out of its size
    // hint.
    DetailsMemo->hide();
    DetailsMemo->setEnabled(false);
    // What the layout needs without the details (the message, every button, the line), whatever has been
    // laid out so far: the buttons are never squeezed out of a compact report.
    FCompactHeight = layout()->sizeHint().height();
    // Equal limits fix the height, while the width remains free.
    setMinimumHeight(FCompactHeight);
    setMaximumHeight(FCompactHeight);
    resize(width(), FCompactHeight);
  }
  FDetailsVisible = Visible;
}

TExceptionDialogMail::TExceptionDialogMail(QWidget* Parent) : TExceptionDialog(Parent) {
  SendBtn = new QPushButton(QStringLiteral("&Send"), this);
  SendBtn->setObjectName(QStringLiteral("SendBtn"));
  SendBtn->setToolTip(QStringLiteral("Send bug report using default mail client"));
  SendBtn->setEnabled(false);
  connect(SendBtn, &QPushButton::clicked, this, &TExceptionDialogMail::SendBtnClick);
  // Under OK.
  FButtons->insertWidget(1, SendBtn);
}

// These two hooks hold Send back until the report is complete. This one runs twice, from showEvent
// and again at the start of CreateDetails.
void TExceptionDialogMail::BeforeCreateDetails() { SendBtn->setEnabled(false); }
void TExceptionDialogMail::AfterCreateDetails() { SendBtn->setEnabled(true); }

void TExceptionDialogMail::SendBtnClick() {
  const QString To = SendBugReportAddress();
  const QString Subject = QStringLiteral("Bug Report");
  const QString Body = GetReportAsText();
  const QString Mailer = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
  // startDetached tells only whether the program could be started. If it was, the click ends here
  // without a notice, whatever the program does afterwards.
  if (!Mailer.isEmpty() &&
      QProcess::startDetached(Mailer, {QStringLiteral("--subject"), Subject, QStringLiteral("--body"), Body, To}))
    return;
  // No mail client: the report becomes a mail file the user can send by hand.
  QString Folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // mkpath also succeeds for a folder that already exists, so the home folder is used only when
  // there is no usable documents folder.
  if (Folder.isEmpty() || !QDir().mkpath(Folder)) Folder = QDir::homePath();
  const QString Name = QDir(Folder).filePath(
      QStringLiteral("Bug Report %1.eml").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"))));
  QFile F(Name);
  // NewOnly refuses an existing file. The name is exact to the second, so a second save within the
  // same second ends in the warning and leaves the first file untouched.
  if (!F.open(QIODevice::WriteOnly | QIODevice::NewOnly) || F.write(MailFileText(To, Subject, Body)) < 0) {
    const QString Text = QStringLiteral("Cannot save the bug report to \"%1\".").arg(Name);
    OpenNotice(this, QMessageBox::Warning, Text);
    return;
  }
  // Closed before the notice names the file, so that buffered text is written out by the time the
  // user opens it.
  F.close();
  FSavedMailFile = Name;
  const QString Text = QStringLiteral("No mail program was found. The bug report was saved to \"%1\"; "
                                     "please send it to %2.")
                          .arg(QDir::toNativeSeparators(Name), To);
  OpenNotice(this, QMessageBox::Information, Text);
}

// ExceptionHandler does not use its object argument, so null will do.
void ShowExceptionReport(std::exception_ptr E) { TExceptionDialog::ExceptionHandler(nullptr, E); }

void ShowThreadExceptionReport(const QString& Thread, std::exception_ptr E, const QStringList& Stack, QWidget* Parent,
                               std::function<void()> Closed) {
  TExceptionDialog::ExceptionThreadHandler(Thread, E, Stack, Parent, std::move(Closed));
}

}  // namespace kw::drisket
