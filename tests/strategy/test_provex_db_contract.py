"""getfullsymbolbydate: futures contract codes by date."""

import datetime

import pytest


@pytest.mark.parametrize(
    "symbol, date, code",
    [
        ("MXF", "20171114", "MXFK7"),
        ("MXF", "20171115", "MXFL7"),  # the close day itself belongs to the next month
        ("MXF", "20171130", "MXFL7"),
        ("TXF", "20211214", "TXFL1"),
        ("TXF", "20211215", "TXFA2"),  # December's close day: January of the next year
        ("TXF", "20211231", "TXFA2"),
        ("TXF", "20220118", "TXFA2"),
        ("TXF", "20220119", "TXFB2"),
        ("TXF", "20220131", "TXFB2"),
        ("TXF", "20190101", "TXFA9"),
        ("TXF", "20191231", "TXFA0"),
        ("", "20171114", "K7"),
        ("TXF", "2017111", "TXFK7"),  # strptime reads 2017-11-01
    ],
)
def test_contract_codes(pdb, symbol, date, code):
    assert pdb.getfullsymbolbydate(symbol, date) == code


# First days of months falling on each weekday, with the close day that follows.
@pytest.mark.parametrize(
    "first, close",
    [("20170101", 18), ("20170501", 17), ("20170801", 16), ("20171101", 15), ("20170601", 21), ("20170901", 20),
     ("20170701", 19)],
)
def test_close_day_by_weekday(pdb, first, close):
    month = datetime.datetime.strptime(first, "%Y%m%d")
    before = pdb.getfullsymbolbydate("TXF", first[:6] + str(close - 1))
    on = pdb.getfullsymbolbydate("TXF", first[:6] + str(close))
    assert before == "TXF" + "ABCDEFGHIJKL"[month.month - 1] + "7"
    assert on == "TXF" + "ABCDEFGHIJKL"[month.month % 12] + "7"


def test_every_day_of_a_year_matches_the_rule(pdb):
    day = datetime.date(2023, 1, 1)
    while day.year == 2023:
        first = day.replace(day=1)
        wednesdays = [first + datetime.timedelta(d) for d in range(31) if (first + datetime.timedelta(d)).month ==
                      day.month and (first + datetime.timedelta(d)).weekday() == 2]
        month, year = day.month, day.year
        if day >= wednesdays[2]:
            month, year = month % 12 + 1, year + (month == 12)
        assert pdb.getfullsymbolbydate("MXF", day.strftime("%Y%m%d")) == f"MXF{'ABCDEFGHIJKL'[month - 1]}{year % 10}"
        day += datetime.timedelta(1)


@pytest.mark.parametrize("date", ["20210230", "2017-11-15", "", "2017111x", "99991231", None, 20171114, "0"])
def test_bad_dates(pdb, capsys, date):
    assert pdb.getfullsymbolbydate("TXF", date) == ""
    assert capsys.readouterr().out == "輸入格式有誤\n"


def test_symbol_that_is_not_text_raises_outside_the_catch_all(pdb, capsys):
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+: 'int' and 'str'"):
        pdb.getfullsymbolbydate(5, "20171114")
    assert capsys.readouterr().out == ""


def test_month_step_goes_through_the_module_relativedelta(pdb, monkeypatch):
    from dateutil.relativedelta import relativedelta

    monkeypatch.setattr(pdb, "relativedelta", lambda months: relativedelta(months=2 * months))
    assert pdb.getfullsymbolbydate("TXF", "20171115") == "TXFA8"
