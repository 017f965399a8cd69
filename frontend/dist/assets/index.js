// Tells the desktop window that the page is up. Inside the program's window
// the shell provides window.velk; in an ordinary browser tab there is no
// window to tell.
function announceReady() {
  if (window.velk && typeof window.velk.emit === "function") {
    window.velk.emit("frontend-ready", null);
  }
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", announceReady);
} else {
  announceReady();
}
