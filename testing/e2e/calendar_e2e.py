"""The calendar in the real application: an event made through the page is read
back from the library's `.calendar`, and a weekly rule shows its occurrences."""
import datetime
import json
import os
import time

from app_e2e import check, shot, wait_for, in_workspace


def _read_calendar(root):
    try:
        with open(os.path.join(root, ".calendar")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def _set_select(d, css, value):
    # React sees a select's change through the change event of the element.
    return d.execute("const [css, v] = arguments; const s = document.querySelector(css); if (!s) return false;"
                     " s.value = v; s.dispatchEvent(new Event('change', {bubbles: true})); return s.value === v;", css, value)


def calendar(d, home):
    """Opens the calendar, creates an event, reads the file, makes it weekly and counts what shows."""
    if not in_workspace(d, "the calendar"):
        return
    root = os.path.join(home, "Main Road")
    d.click("#nav-calendar")
    shown = wait_for(lambda: d.execute("return !!document.querySelector('.page-slot:not([hidden]) .calendar-page .cal-month')"), timeout=20)
    time.sleep(0.5)  # a save would come 250 ms after an edit
    check("the calendar opens on a library without a calendar, and writes none while nothing is in it",
          bool(shown) and not os.path.exists(os.path.join(root, ".calendar")), repr(shown))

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
    check("an event made on the page makes the calendar file, with the event's fields",
          ev.get("title") == "Lab meeting" and ev.get("location") == "Room 2.14" and ev.get("reminders") == [{"offsetMinutes": 10}]
          and start.startswith(today + "T") and length == datetime.timedelta(minutes=60) and bool(ev.get("id"))
          and isinstance(ev.get("createdAt"), int) and ev.get("updatedAt") == ev.get("createdAt") and "rrule" not in ev
          and doc.get("type") == "paperloom/calendar" and doc.get("version") == 1 and "updatedAt" not in doc,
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

    d.click("#calendar-export")
    d.click("#calendar-export-run")
    ics_path = os.path.join(root, "calendar.ics")
    ics = wait_for(lambda: _read_text(ics_path), timeout=10)
    notice = wait_for(lambda: d.execute("return [...document.querySelectorAll('.notice')].map(n => n.textContent).find(t => t.includes('calendar.ics'))"), timeout=5)
    check("exporting writes calendar.ics at the library root and names the path",
          bool(ics) and "BEGIN:VEVENT" in ics and "SUMMARY:Lab meeting" in ics and f"RRULE:FREQ=WEEKLY;BYDAY={weekday}" in ics
          and bool(notice) and ics_path in notice, repr((ics, notice)))

    # Importing goes through the page's file input (the chooser of the web view).
    ics_in = os.path.join(home, "conference.ics")
    with open(ics_in, "w") as f:
        f.write("\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Elsewhere//EN", "BEGIN:VEVENT", "UID:conf-2027@elsewhere",
                               "DTSTAMP:20260101T000000Z", "SUMMARY:Winter school", "DTSTART;VALUE=DATE:20270201", "DTEND;VALUE=DATE:20270206",
                               "LOCATION:Les Houches", "END:VEVENT", "END:VCALENDAR", ""]))
    el = d.find(".calendar-page input[type=file]")
    d.s("POST", f"/element/{el}/value", {"text": ics_in})
    doc = wait_for(lambda: (lambda c: c if c and any(e.get("id") == "conf-2027@elsewhere" for e in c["events"]) else None)(_read_calendar(root)), timeout=10)
    got = next((e for e in (doc or {}).get("events", []) if e.get("id") == "conf-2027@elsewhere"), {})
    check("an .ics file chosen on the page is imported into the calendar",
          got.get("title") == "Winter school" and got.get("start") == "2027-02-01" and got.get("end") == "2027-02-05"
          and got.get("allDay") is True and got.get("location") == "Les Houches" and len(doc["events"]) == 2, repr(doc))
    os.remove(ics_in)
