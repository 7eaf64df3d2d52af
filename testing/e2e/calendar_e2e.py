"""The calendar in the real application: an event made through the page is read
back from the library's `.calendar`, and a weekly rule shows its occurrences."""
import datetime
import json
import os

from app_e2e import check, shot, wait_for


def _read_calendar(root):
    try:
        with open(os.path.join(root, ".calendar")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _set_select(d, css, value):
    # React sees a select's change through the change event of the element.
    return d.execute("const [css, v] = arguments; const s = document.querySelector(css); if (!s) return false;"
                     " s.value = v; s.dispatchEvent(new Event('change', {bubbles: true})); return s.value === v;", css, value)


def calendar(d, home):
    """Opens the calendar, creates an event, reads the file, makes it weekly and counts what shows."""
    if d.mode() != "workspace":
        print("# skipped: the calendar needs the workspace")
        return
    root = os.path.join(home, "Main Road")
    d.click("#nav-calendar")
    shown = wait_for(lambda: d.execute("return !!document.querySelector('.page-slot:not([hidden]) .calendar-page .cal-month')"), timeout=20)
    created = wait_for(lambda: _read_calendar(root), timeout=10)
    check("the calendar opens and creates the library's calendar file",
          bool(shown) and bool(created) and created.get("type") == "paperloom/calendar" and created.get("events") == [],
          repr((shown, created)))

    d.click("#calendar-new-event")
    d.type("#calendar-event-title", "Lab meeting")
    d.type("#calendar-event-location", "Room 2.14")
    d.click("input[data-offset='10']")
    shot(d, "calendar-editor")
    d.click("#calendar-save-event")
    doc = wait_for(lambda: (lambda c: c if c and len(c.get("events", [])) == 1 else None)(_read_calendar(root)), timeout=10)
    ev = doc["events"][0] if doc else {}
    today = datetime.date.today().isoformat()
    start, end = ev.get("start", ""), ev.get("end", "")
    length = None
    try:
        length = datetime.datetime.fromisoformat(end) - datetime.datetime.fromisoformat(start)
    except ValueError:
        pass
    check("an event made on the page is written with its fields",
          ev.get("title") == "Lab meeting" and ev.get("location") == "Room 2.14" and ev.get("reminders") == [{"offsetMinutes": 10}]
          and start.startswith(today + "T") and length == datetime.timedelta(minutes=60) and bool(ev.get("id"))
          and isinstance(ev.get("createdAt"), int) and ev.get("updatedAt") == ev.get("createdAt") and "rrule" not in ev
          and doc.get("version") == 1 and "updatedAt" not in doc,
          repr(doc))

    chip = f".cal-month [data-event-id='{ev.get('id')}']"
    d.click(chip)
    picked = _set_select(d, "#calendar-event-repeat", "weekly")
    d.click("#calendar-save-event")
    weekday = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"][datetime.date.today().weekday()]
    doc = wait_for(lambda: (lambda c: c if c and c["events"] and c["events"][0].get("rrule") else None)(_read_calendar(root)), timeout=10)
    rule = doc["events"][0] if doc else {}
    check("a weekly rule chosen in the editor is saved", picked and rule.get("rrule") == f"FREQ=WEEKLY;BYDAY={weekday}"
          and rule.get("start") == start and rule.get("updatedAt", 0) >= ev.get("updatedAt", 0), repr((picked, rule)))

    d.click("#calendar-view-agenda")
    days = wait_for(lambda: (lambda l: l if l and len(l) >= 9 else None)(d.execute(
        "const id = arguments[0];"
        " return [...document.querySelectorAll('.cal-agenda [data-event-id]')].filter(c => c.dataset.eventId === id)"
        ".map(c => c.closest('[data-day]').dataset.day);", ev.get("id"))), timeout=10)
    dates = [datetime.date.fromisoformat(x) for x in days or []]
    gaps = {(b - a).days for a, b in zip(dates, dates[1:])}
    check("the agenda shows the event every week for the next 60 days",
          len(dates) == 9 and dates[0].isoformat() == today and gaps == {7}, repr(days))
    shot(d, "calendar-agenda")
    d.click("#calendar-view-month")
    shot(d, "calendar-month")
