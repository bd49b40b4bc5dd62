/* Drops files on an X window the way a file manager does: the XDND
 * protocol (version 5) with the files as a text/uri-list. Plain Xvfb has
 * no file manager to drag from.
 *   xdrop WINDOW_ID X Y URI...      (X, Y inside the window)
 * Ends 0 once the window has taken the drop, 1 when it refused it. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: xdrop WINDOW_ID X Y URI...\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xdrop: no display\n");
    return 1;
  }
  Window target = (Window)strtoul(argv[1], NULL, 0);
  int x = atoi(argv[2]), y = atoi(argv[3]);
  size_t len = 0;
  for (int i = 4; i < argc; i++) len += strlen(argv[i]) + 2;
  char* list = calloc(len + 1, 1);
  for (int i = 4; i < argc; i++) {
    strcat(list, argv[i]);
    strcat(list, "\r\n");
  }

  Window root = DefaultRootWindow(d);
  Window src = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  Atom aEnter = XInternAtom(d, "XdndEnter", False), aPosition = XInternAtom(d, "XdndPosition", False);
  Atom aStatus = XInternAtom(d, "XdndStatus", False), aDrop = XInternAtom(d, "XdndDrop", False);
  Atom aFinished = XInternAtom(d, "XdndFinished", False), aLeave = XInternAtom(d, "XdndLeave", False);
  Atom aSelection = XInternAtom(d, "XdndSelection", False), aCopy = XInternAtom(d, "XdndActionCopy", False);
  Atom aUriList = XInternAtom(d, "text/uri-list", False);
  XSetSelectionOwner(d, aSelection, src, CurrentTime);

  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(d, target, root, x, y, &rx, &ry, &child);

  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.display = d;
  ev.xclient.window = target;
  ev.xclient.format = 32;
  ev.xclient.message_type = aEnter;
  ev.xclient.data.l[0] = (long)src;
  ev.xclient.data.l[1] = 5L << 24;
  ev.xclient.data.l[2] = (long)aUriList;
  XSendEvent(d, target, False, NoEventMask, &ev);
  ev.xclient.message_type = aPosition;
  ev.xclient.data.l[1] = 0;
  ev.xclient.data.l[2] = ((long)rx << 16) | (ry & 0xffff);
  ev.xclient.data.l[3] = CurrentTime;
  ev.xclient.data.l[4] = (long)aCopy;
  XSendEvent(d, target, False, NoEventMask, &ev);
  XFlush(d);

  int dropped = 0;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == SelectionRequest) {
      XSelectionRequestEvent* r = &e.xselectionrequest;
      XEvent reply;
      memset(&reply, 0, sizeof reply);
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r->requestor;
      reply.xselection.selection = r->selection;
      reply.xselection.target = r->target;
      reply.xselection.time = r->time;
      reply.xselection.property = None;
      if (r->target == aUriList) {
        XChangeProperty(d, r->requestor, r->property, aUriList, 8, PropModeReplace, (unsigned char*)list,
                        (int)strlen(list));
        reply.xselection.property = r->property;
      }
      XSendEvent(d, r->requestor, False, NoEventMask, &reply);
      XFlush(d);
    } else if (e.type == ClientMessage && e.xclient.message_type == aStatus && !dropped) {
      memset(&ev, 0, sizeof ev);
      ev.xclient.type = ClientMessage;
      ev.xclient.display = d;
      ev.xclient.window = target;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = (long)src;
      if (!(e.xclient.data.l[1] & 1)) {
        ev.xclient.message_type = aLeave;
        XSendEvent(d, target, False, NoEventMask, &ev);
        XFlush(d);
        fprintf(stderr, "xdrop: the window refused the drop\n");
        return 1;
      }
      ev.xclient.message_type = aDrop;
      ev.xclient.data.l[2] = CurrentTime;
      XSendEvent(d, target, False, NoEventMask, &ev);
      XFlush(d);
      dropped = 1;
    } else if (e.type == ClientMessage && e.xclient.message_type == aFinished) {
      break;
    }
  }
  XCloseDisplay(d);
  free(list);
  return 0;
}
