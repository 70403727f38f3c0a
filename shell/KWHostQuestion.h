// The host's answer to a module's question that the module needs at once (sign-in, connection progress,
// proxy sign-in, save error). The module asks on a worker thread of its own, which waits here on a
// condition variable; the dialog opens on the GUI thread with open() and answers when it finishes. The
// GUI thread never waits and never runs an event loop of its own for a question.
#pragma once

#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>

namespace kw::shell {

namespace detail {
// Sets the answer under the question's lock; only the first call counts.
using TQuestionFinish = std::function<void(std::function<void()> Set)>;
// Runs Open on the GUI thread (Parent: Over, or the active window) and waits until the dialog it returns
// has called Finish. False when no answer came: asked on the GUI thread itself, questions over Over ended
// or refused, or the dialog went without answering.
bool AwaitQuestion(QWidget* Over, std::function<QDialog*(QWidget* Parent, TQuestionFinish Finish)> Open);
}  // namespace detail

// Asks on a worker thread: Open runs on the GUI thread, opens its dialog (not yet shown; it is opened
// window-modal here and deleted when it closes) and hands the answer to Answer once. Unanswered comes back
// when the question is never answered (see AwaitQuestion). The answer is a copy: the dialog never writes
// into the worker's memory, which may be gone by then.
template <class T>
T AskQuestion(QWidget* Over, T Unanswered, std::function<QDialog*(QWidget* Parent, std::function<void(T)> Answer)> Open) {
  auto Given = std::make_shared<T>(Unanswered);
  const bool Answered = detail::AwaitQuestion(
      Over, [Given, Open = std::move(Open)](QWidget* Parent, detail::TQuestionFinish Finish) {
        return Open(Parent, [Given, Finish](T A) { Finish([Given, A = std::move(A)] { *Given = A; }); });
      });
  return Answered ? *Given : Unanswered;
}

// On the GUI thread: the questions asked over Over (every question for nullptr) are answered unanswered
// and their dialogs closed. With Refuse, later questions over Over are answered unanswered at once until
// AcceptQuestions(Over): a module on its way out can still ask while it stops its workers.
void EndQuestions(QWidget* Over, bool Refuse = false);
void AcceptQuestions(QWidget* Over);

}  // namespace kw::shell
