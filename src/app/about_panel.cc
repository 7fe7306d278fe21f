/*
 * Builds and runs a frameless tool window whose button and Escape key both end in the owner's
 * callback. The constructor lays out the widgets, puts the panel in front of its own and the
 * button's events as a filter, and only then freezes the size. present() places and shows the
 * window, and showEvent gives the button the focus. Key presses go through eventFilter to
 * handleKey before any widget acts on them, while mouse events on the background drag the window.
 * The rounded flag is fixed at construction, and both the window attribute and paintEvent depend
 * on it.
 */
#include "app/about_panel.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "app/x11_selection.h"

namespace nimbrel {

// Needs the application object to exist, because the platform name is known only then. Platforms
// other than xcb answer true without an X connection.
bool AboutPanel::desktopComposites() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  return x11SelectionOwned(qtX11Connection(), "_NET_WM_CM_S");
}

AboutPanel::AboutPanel(const QIcon& appIcon, const std::string& version,
                       std::function<void()> onDone, bool rounded)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint),
      onDone_(std::move(onDone)),
      rounded_(rounded) {
  // See-through corners only where a compositor blends them with what lies below.
  if (rounded_) setAttribute(Qt::WA_TranslucentBackground);
  setWindowTitle(QString::fromLatin1(kTitle));

  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  rows->setSpacing(kRowSpacing);

  auto* header = new QHBoxLayout();
  header->setSpacing(kHeaderSpacing);
  // With a null icon no label is made, so icon_ stays null and the texts start at the left
  // padding.
  if (!appIcon.isNull()) {
    icon_ = new QLabel(this);
    icon_->setFixedSize(kIconSize, kIconSize);
    // The pixmap is asked for at the screen's pixel ratio: at ratio 2 the 64-unit label gets 128
    // by 128 pixels and stays sharp.
    icon_->setPixmap(appIcon.pixmap(QSize(kIconSize, kIconSize), devicePixelRatioF()));
    header->addWidget(icon_, 0, Qt::AlignVCenter);
  }
  auto* texts = new QVBoxLayout();
  texts->setSpacing(kTextSpacing);
  auto* name = new QLabel(QStringLiteral("Nimbrel"), this);
  QFont nameFont = name->font();
  nameFont.setPointSize(15);
  nameFont.setBold(true);
  name->setFont(nameFont);
  version_ = new QLabel(QStringLiteral("Version ") + QString::fromStdString(version), this);
  QFont versionFont = version_->font();
  versionFont.setPointSize(11);
  version_->setFont(versionFont);
  QPalette secondary = version_->palette();
  secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
  version_->setPalette(secondary);
  texts->addWidget(name);
  texts->addWidget(version_);
  header->addLayout(texts);
  header->addStretch(1);
  rows->addLayout(header);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  rows->addWidget(divider);

  // Comes on top of the normal row spacing, so the gap above the button is 14 + 2 = 16.
  rows->addSpacing(kButtonRowExtraSpace);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  done_ = new QPushButton(QStringLiteral("Done"), this);
  done_->setDefault(true);
  done_->setFocusPolicy(Qt::StrongFocus);
  buttons->addWidget(done_);
  rows->addLayout(buttons);
  connect(done_, &QPushButton::clicked, this, [this] {
    if (onDone_) onDone_();
  });

  // Both filters are needed: the button receives the keys while it has focus, the panel when it
  // has not. A key consumed at the button does not travel on to the panel, so one press is handled
  // once.
  done_->installEventFilter(this);
  installEventFilter(this);

  // The size hint is computed from the finished layout, so these two calls must stay after the
  // last row is added.
  setFixedWidth(kWidth);
  setFixedHeight(sizeHint().height());
}

void AboutPanel::present() {
  // Where global positions mean something (X11), the panel opens in the middle of the screen;
  // Wayland places new windows itself and ignores positions set by the application.
  if (QScreen* screen = QGuiApplication::primaryScreen();
      screen && !QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    QRect area = screen->availableGeometry();
    // In an area 1920 wide that starts at 0, the centre is x = 959 and the panel's left edge lands
    // at 959 - 160 = 799. Moving before show() avoids a visible jump.
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  show();
  raise();
  activateWindow();
}

// True means the key is used up and no widget sees it. Modifiers are not looked at.
bool AboutPanel::handleKey(QKeyEvent* key) {
  switch (key->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      // "Done" is the only control in the focus order: both directions land on it again.
      done_->setFocus(key->key() == Qt::Key_Tab ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      // Without focus on the button the key is still swallowed, but the callback does not run.
      if (done_->hasFocus() && onDone_) onDone_();
      return true;
    case Qt::Key_Escape:
      if (onDone_) onDone_();
      return true;
    default:
      return false;
  }
}

bool AboutPanel::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && handleKey(static_cast<QKeyEvent*>(event))) return true;
  if (event->type() == QEvent::KeyRelease) {
    // The press was handled above; the button must not see a release of a press it never had.
    int key = static_cast<QKeyEvent*>(event)->key();
    // Releases of Tab and Escape are not held back; they take the normal path.
    if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Catches focus moves that do not pass through handleKey, such as a focusNextChild() call.
// Returning true tells Qt that a target was found, so it looks no further.
bool AboutPanel::focusNextPrevChild(bool next) {
  done_->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void AboutPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  done_->setFocus(Qt::OtherFocusReason);
}

void AboutPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // A pen one unit wide is centred on its path. With the half-unit inset a 320-wide panel has its
  // path from 0.5 to 319.5, so the stroke fills exactly the outermost pixels instead of being half
  // cut off.
  const QRectF edgeLine = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  if (rounded_) {
    shape.addRoundedRect(edgeLine, kCornerRadius, kCornerRadius);
  } else {
    // The path leaves out half of each border pixel. Qt has already painted the opaque window
    // background there, since this variant lacks the translucent attribute.
    shape.addRect(edgeLine);
  }
  QColor fill = palette().color(QPalette::Window);
  // Without a compositor nothing shows through: the fill must be opaque.
  if (rounded_) fill.setAlpha(245);
  // Fill before outline: the edge colour is partly transparent and must blend with the fill
  // beneath it.
  painter.fillPath(shape, fill);
  QColor edge = palette().color(QPalette::Mid);
  edge.setAlpha(160);
  painter.setPen(QPen(edge, 1));
  painter.drawPath(shape);
}

void AboutPanel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // The window system moves the panel (the only way on Wayland); where it cannot, the panel
    // follows the pointer itself.
    QWindow* window = windowHandle();
    // Stays false when the window system took over the move, so that mouseMoveEvent does not move
    // the panel a second time.
    dragging_ = !(window && window->startSystemMove());
    // With the pointer at (500, 300) and the panel at (400, 250) the offset is (100, 50); a
    // pointer at (540, 325) then puts the panel at (440, 275).
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void AboutPanel::mouseMoveEvent(QMouseEvent* event) {
  // The button state is checked as well, so a release that never arrived does not leave the panel
  // stuck to the pointer.
  if (dragging_ && (event->buttons() & Qt::LeftButton)) {
    move(event->globalPosition().toPoint() - dragOffset_);
    event->accept();
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void AboutPanel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
  QWidget::mouseReleaseEvent(event);
}

}  // namespace nimbrel
