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
#include <execinfo.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/utsname.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "modulebase/UfmBaseForm.h"

namespace kw::drisket {

namespace {

bool gExceptionShowing = false;

QString Demangled(const char* Name) {
  if (!Name) return QString();
  int Status = 0;
  std::unique_ptr<char, void (*)(void*)> D(abi::__cxa_demangle(Name, nullptr, nullptr, &Status), std::free);
  return QString::fromLocal8Bit(Status == 0 && D ? D.get() : Name);
}

QString Title() { return QString::fromStdString(ApplicationTitle()); }

struct TModuleLine {
  uintptr_t Base;
  QString Name;
};

int CollectModule(dl_phdr_info* Info, size_t, void* Data) {
  auto* List = static_cast<std::vector<TModuleLine>*>(Data);
  QString Name = QString::fromLocal8Bit(Info->dlpi_name ? Info->dlpi_name : "");
  if (Name.isEmpty()) Name = QCoreApplication::applicationFilePath();
  List->push_back({static_cast<uintptr_t>(Info->dlpi_addr), Name});
  return 0;
}

QString CpuName() {
  QFile F(QStringLiteral("/proc/cpuinfo"));
  QString Vendor, Model, Mhz;
  if (F.open(QIODevice::ReadOnly)) {
    for (const QByteArray& L : F.readAll().split('\n')) {
      const int C = L.indexOf(':');
      if (C < 0) continue;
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

// The functions of one ELF file by address, from its full symbol table (the dynamic one names only the
// exports, and a module exports two functions).
class TElfSymbols {
public:
  explicit TElfSymbols(const char* FileName) {
    const int Fd = ::open(FileName, O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return;
    struct stat St {};
    if (fstat(Fd, &St) != 0 || St.st_size < off_t(sizeof(Elf64_Ehdr))) {
      ::close(Fd);
      return;
    }
    const size_t Size = size_t(St.st_size);
    void* Map = mmap(nullptr, Size, PROT_READ, MAP_PRIVATE, Fd, 0);
    ::close(Fd);
    if (Map == MAP_FAILED) return;
    Load(static_cast<const uint8_t*>(Map), Size);
    FAbsolute = FType == ET_EXEC;
    munmap(Map, Size);
  }
  // The function holding the offset from the load address, with the distance into it.
  bool Find(uint64_t Offset, std::string& Name, uint64_t& Into) const {
    auto It = FByStart.upper_bound(Offset);
    if (It == FByStart.begin()) return false;
    --It;
    if (Offset >= It->first + It->second.first) return false;
    Name = It->second.second;
    Into = Offset - It->first;
    return true;
  }

private:
  // Every offset and count is checked against the file before it is used.
  void Load(const uint8_t* F, size_t Size) {
    Elf64_Ehdr H;
    std::memcpy(&H, F, sizeof H);
    if (std::memcmp(H.e_ident, ELFMAG, SELFMAG) != 0 || H.e_ident[EI_CLASS] != ELFCLASS64) return;
    FType = H.e_type;
    if (H.e_shentsize != sizeof(Elf64_Shdr) || H.e_shoff > Size || H.e_shnum > (Size - H.e_shoff) / sizeof(Elf64_Shdr))
      return;
    auto Section = [&](size_t I) {
      Elf64_Shdr S;
      std::memcpy(&S, F + H.e_shoff + I * sizeof(Elf64_Shdr), sizeof S);
      return S;
    };
    for (size_t I = 0; I < H.e_shnum; ++I) {
      const Elf64_Shdr Sym = Section(I);
      if (Sym.sh_type != SHT_SYMTAB || Sym.sh_link >= H.e_shnum) continue;
      const Elf64_Shdr Str = Section(Sym.sh_link);
      if (Sym.sh_offset > Size || Sym.sh_size > Size - Sym.sh_offset || Str.sh_offset > Size ||
          Str.sh_size > Size - Str.sh_offset)
        return;
      const size_t Count = Sym.sh_size / sizeof(Elf64_Sym);
      for (size_t K = 0; K < Count; ++K) {
        Elf64_Sym E;
        std::memcpy(&E, F + Sym.sh_offset + K * sizeof(Elf64_Sym), sizeof E);
        if (ELF64_ST_TYPE(E.st_info) != STT_FUNC || E.st_size == 0 || E.st_value == 0 || E.st_name >= Str.sh_size)
          continue;
        const char* N = reinterpret_cast<const char*>(F + Str.sh_offset + E.st_name);
        const size_t Len = strnlen(N, Str.sh_size - E.st_name);
        FByStart[E.st_value] = {E.st_size, std::string(N, Len)};
      }
    }
  }
  std::map<uint64_t, std::pair<uint64_t, std::string>> FByStart;
  uint16_t FType = 0;

public:
  // A program linked at a fixed address names its functions by address, not by offset.
  bool FAbsolute = false;
};

bool SymbolOf(const Dl_info& Info, const void* Address, std::string& Name, uint64_t& Into) {
  static std::mutex Lock;
  static std::map<std::string, std::unique_ptr<TElfSymbols>> Files;
  std::lock_guard<std::mutex> G(Lock);
  auto& Symbols = Files[Info.dli_fname];
  if (!Symbols) Symbols = std::make_unique<TElfSymbols>(Info.dli_fname);
  const uintptr_t A = reinterpret_cast<uintptr_t>(Address);
  return Symbols->Find(Symbols->FAbsolute ? A : A - reinterpret_cast<uintptr_t>(Info.dli_fbase), Name, Into);
}

}  // namespace

QStringList CurrentStack(int Skip) {
  void* Frames[64];
  const int N = backtrace(Frames, 64);
  QStringList Lines;
  for (int i = Skip; i < N; ++i) {
    Dl_info Info{};
    QString Line = QStringLiteral("[%1]").arg(reinterpret_cast<quintptr>(Frames[i]), 16, 16, QLatin1Char('0'));
    if (dladdr(Frames[i], &Info) && Info.dli_fname) {
      Line += QLatin1Char(' ') + QFileInfo(QString::fromLocal8Bit(Info.dli_fname)).fileName();
      std::string Name;
      uint64_t Into = 0;
      if (SymbolOf(Info, Frames[i], Name, Into))
        Line += QStringLiteral(" %1 + 0x%2").arg(Demangled(Name.c_str())).arg(Into, 0, 16);
      else if (Info.dli_sname)
        Line += QStringLiteral(" %1 + 0x%2")
                    .arg(Demangled(Info.dli_sname))
                    .arg(reinterpret_cast<quintptr>(Frames[i]) - reinterpret_cast<quintptr>(Info.dli_saddr), 0, 16);
    }
    Lines << Line;
  }
  return Lines;
}

QString SendBugReportAddress() {
  QSettings S(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Kestrelwyn"), QStringLiteral("Drisket"));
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
  Text += "X-Unsent: 1\r\n\r\n";
  QString B = Body;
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
  auto* Buttons = FButtons = new QVBoxLayout;
  OkBtn = new QPushButton(QStringLiteral("&OK"), this);
  OkBtn->setObjectName(QStringLiteral("OkBtn"));
  OkBtn->setDefault(true);
  connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
  DetailsBtn = new QPushButton(QStringLiteral("&Details"), this);
  DetailsBtn->setObjectName(QStringLiteral("DetailsBtn"));
  DetailsBtn->setToolTip(QStringLiteral("Show or hide additional information"));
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
  FExpandedHeight = 420;
  resize(640, FExpandedHeight);
  SetDetailsVisible(false);
}

TExceptionDialog::~TExceptionDialog() = default;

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
  if (const std::type_info* T = abi::__cxa_current_exception_type()) ClassName = Demangled(T->name());
  try {
    if (E) std::rethrow_exception(E);
  } catch (const std::exception& X) {
    Message = QString::fromLocal8Bit(X.what());
    ClassName = Demangled(typeid(X).name());
  } catch (...) {
  }
}

}  // namespace

void TExceptionDialog::ExceptionHandler(QObject*, std::exception_ptr E) {
  QString Message, ClassName;
  Describe(E, Message, ClassName);
  if (gExceptionShowing) {
    QMessageBox::critical(QApplication::activeWindow(), Title(), MessageText(Message));
    return;
  }
  gExceptionShowing = true;
  try {
    ShowException(Message, ClassName, CurrentStack(2));
  } catch (...) {
  }
  gExceptionShowing = false;
}

void TExceptionDialog::ExceptionThreadHandler(const QString& Thread, std::exception_ptr E, const QStringList& Stack,
                                              QWidget* Parent, std::function<void()> Closed) {
  QString Message, ClassName;
  Describe(E, Message, ClassName);
  QDialog* Shown = nullptr;
  if (gExceptionShowing) {
    Shown = new QMessageBox(QMessageBox::Critical, Title(), MessageText(Message), QMessageBox::Ok, Parent);
  } else {
    auto* Dialog = new TExceptionDialogMail(Parent);
    Dialog->Prepare(Message, ClassName, Stack, true, Thread);
    // Showing until it is gone (it frees itself once closed, or goes with its parent).
    gExceptionShowing = true;
    QObject::connect(Dialog, &QObject::destroyed, [] { gExceptionShowing = false; });
    Shown = Dialog;
  }
  Shown->setAttribute(Qt::WA_DeleteOnClose);
  Shown->setWindowModality(Parent ? Qt::WindowModal : Qt::ApplicationModal);
  QObject::connect(Shown, &QDialog::finished, Shown, [Closed = std::move(Closed)](int) {
    if (Closed) Closed();
  });
  Shown->open();
}

void TExceptionDialog::Prepare(const QString& Message, const QString& ClassName, const QStringList& Stack,
                               bool FromThread, const QString& Thread) {
  FStack = Stack;
  FActiveControl = QApplication::focusWidget();
  TextLabel->setPlainText(MessageText(Message));
  QStringList Head;
  Head << QStringLiteral("Exception class: %1").arg(ClassName);
  if (FromThread)
    Head << QStringLiteral("Thread: %1").arg(Thread);
  else
    Head << QStringLiteral("Exception address: %1").arg(Stack.isEmpty() ? QStringLiteral("(none)") : Stack.first());
  Head << NextDetailBlock();
  DetailsMemo->setPlainText(Head.join(QLatin1Char('\n')));
}

void TExceptionDialog::ShowException(const QString& Message, const QString& ClassName, const QStringList& Stack) {
  TExceptionDialogMail Dialog(QApplication::activeWindow());
  Dialog.Prepare(Message, ClassName, Stack, QThread::currentThread() != qApp->thread(),
                 QThread::currentThread()->objectName());
  Dialog.exec();
}

void TExceptionDialog::showEvent(QShowEvent* Event) {
  // Measured with the style and fonts it shows with, every button included.
  if (!FDetailsVisible) {
    FCompactHeight = 0;
    SetDetailsVisible(false);
  }
  QDialog::showEvent(Event);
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
  DetailsMemo->moveCursor(QTextCursor::Start);
  AfterCreateDetails();
  OkBtn->setEnabled(true);
  DetailsBtn->setEnabled(true);
  OkBtn->setFocus();
}

void TExceptionDialog::CreateReport(int Kinds) {
  QStringList L;
  if ((Kinds & siStackList) && !FStack.isEmpty()) {
    L << QStringLiteral("Stack list, generated %1").arg(QDateTime::currentDateTime().toString(Qt::ISODate));
    L << FStack;
    L << NextDetailBlock();
  }
  if (Kinds & siOsInfo) {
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
    std::sort(Modules.begin(), Modules.end(), [](const auto& A, const auto& B) { return A.Base < B.Base; });
    L << QStringLiteral("List of loaded modules:");
    for (const auto& M : Modules) {
      L << QStringLiteral("[%1] %2").arg(quintptr(M.Base), 8, 16, QLatin1Char('0')).arg(M.Name);
      L << QString(11, QLatin1Char(' ')) + QStringLiteral("(no version info)");
    }
    L << NextDetailBlock();
  }
  if ((Kinds & siActiveControls) && FActiveControl) {
    L << QStringLiteral("Active Controls hiearchy:");
    for (QWidget* W = FActiveControl; W; W = W->parentWidget())
      L << QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(W->metaObject()->className()), W->objectName());
    L << NextDetailBlock();
  }
  DetailsMemo->appendPlainText(L.join(QLatin1Char('\n')));
}

QString TExceptionDialog::GetReportAsText() const {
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
  Caption.remove(QStringLiteral("<<")).remove(QStringLiteral(">>"));
  Caption = Caption.trimmed();
  if (Visible == FDetailsVisible && FCompactHeight) return;
  if (Visible) {
    DetailsBtn->setText(QStringLiteral("<< ") + Caption);
    DetailsMemo->show();
    DetailsMemo->setEnabled(true);
    setMinimumHeight(FCompactHeight + 100);
    setMaximumHeight(QWIDGETSIZE_MAX);
    resize(width(), FExpandedHeight);
  } else {
    if (FCompactHeight) FExpandedHeight = height();
    DetailsBtn->setText(Caption + QStringLiteral(" >>"));
    DetailsMemo->hide();
    DetailsMemo->setEnabled(false);
    // What the layout needs without the details (the message, every button, the line), whatever has been
    // laid out so far: the buttons are never squeezed out of a compact report.
    FCompactHeight = layout()->sizeHint().height();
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

void TExceptionDialogMail::BeforeCreateDetails() { SendBtn->setEnabled(false); }
void TExceptionDialogMail::AfterCreateDetails() { SendBtn->setEnabled(true); }

void TExceptionDialogMail::SendBtnClick() {
  const QString To = SendBugReportAddress();
  const QString Subject = QStringLiteral("Bug Report");
  const QString Body = GetReportAsText();
  const QString Mailer = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
  if (!Mailer.isEmpty() &&
      QProcess::startDetached(Mailer, {QStringLiteral("--subject"), Subject, QStringLiteral("--body"), Body, To}))
    return;
  // No mail client: the report becomes a mail file the user can send by hand.
  QString Folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (Folder.isEmpty() || !QDir().mkpath(Folder)) Folder = QDir::homePath();
  const QString Name = QDir(Folder).filePath(
      QStringLiteral("Bug Report %1.eml").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"))));
  QFile F(Name);
  if (!F.open(QIODevice::WriteOnly | QIODevice::NewOnly) || F.write(MailFileText(To, Subject, Body)) < 0) {
    const QString Text = QStringLiteral("Cannot save the bug report to \"%1\".").arg(Name);
    if (Notify)
      Notify(Text);
    else
      QMessageBox::warning(this, Title(), Text);
    return;
  }
  F.close();
  FSavedMailFile = Name;
  const QString Text = QStringLiteral("No mail program was found. The bug report was saved to \"%1\"; "
                                     "please send it to %2.")
                          .arg(QDir::toNativeSeparators(Name), To);
  if (Notify)
    Notify(Text);
  else
    QMessageBox::information(this, Title(), Text);
}

void ShowExceptionReport(std::exception_ptr E) { TExceptionDialog::ExceptionHandler(nullptr, E); }

void ShowThreadExceptionReport(const QString& Thread, std::exception_ptr E, const QStringList& Stack, QWidget* Parent,
                               std::function<void()> Closed) {
  TExceptionDialog::ExceptionThreadHandler(Thread, E, Stack, Parent, std::move(Closed));
}

}  // namespace kw::drisket
