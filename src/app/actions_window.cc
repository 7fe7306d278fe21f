#include "app/actions_window.h"

#include "app/status_menu.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QVBoxLayout>

namespace nimbrel {

namespace {

constexpr int kPadding = 16;
constexpr int kSpacing = 8;
constexpr int kWidth = 300;

}  // namespace

ActionsWindow::ActionsWindow() : QWidget(nullptr, Qt::Window) {
  setWindowTitle(QStringLiteral("Nimbrel"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSizeConstraint(QLayout::SetFixedSize);
}

void ActionsWindow::setMenu(QMenu* menu) {
  if (menu_) disconnect(menu_, nullptr, this, nullptr);
  menu_ = menu;
  if (menu_) {
    // The menu's items change in place (the notifications line, the check mark).
    for (QAction* action : menu_->actions()) {
      connect(action, &QAction::changed, this, &ActionsWindow::rebuild, Qt::QueuedConnection);
    }
  }
  rebuild();
}

void ActionsWindow::present() {
  show();
  raise();
  activateWindow();
}

void ActionsWindow::rebuild() {
  if (contents_) {
    // A button of the old contents may be the one whose click got us here: it goes later.
    layout()->removeWidget(contents_);
    contents_->hide();
    contents_->deleteLater();
  }
  contents_ = new QWidget(this);
  contents_->setFixedWidth(kWidth);
  rows_ = new QVBoxLayout(contents_);
  rows_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  rows_->setSpacing(kSpacing);
  layout()->addWidget(contents_);
  // Widgets added to a window that is already showing stay hidden until shown.
  const auto showContents = qScopeGuard([this] { contents_->show(); });
  if (!menu_) return;

  for (QAction* action : menu_->actions()) {
    if (!action->isVisible()) continue;
    if (action->isSeparator()) {
      auto* line = new QFrame(contents_);
      line->setFrameShape(QFrame::HLine);
      line->setFrameShadow(QFrame::Sunken);
      rows_->addWidget(line);
      continue;
    }
    QWidget* control = nullptr;
    if (action->isCheckable()) {
      auto* box = new QCheckBox(action->text(), contents_);
      box->setChecked(action->isChecked());
      box->setEnabled(action->isEnabled());
      // The action decides; the box shows its state again after the rebuild.
      connect(box, &QCheckBox::clicked, action, &QAction::trigger);
      control = box;
    } else if (action->property(kInformationLine).toBool()) {
      // A line of information (the version, a server failure): text, not a dead button.
      auto* label = new QLabel(action->text(), contents_);
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      control = label;
    } else {
      auto* button = new QPushButton(action->text(), contents_);
      button->setEnabled(action->isEnabled());
      connect(button, &QPushButton::clicked, action, &QAction::trigger);
      // A submenu (a connected page) opens from its button.
      if (action->menu()) button->setMenu(action->menu());
      control = button;
    }
    if (action->toolTip() != action->text()) control->setToolTip(action->toolTip());
    control->setObjectName(action->text());
    rows_->addWidget(control);
  }
}

}  // namespace nimbrel
