#pragma once

#include "kitui/QVPickerView.h"
#include "ns/Date.h"
#include "ns/DateFormatter.h"
#include "ns/Error.h"
#include "screens/timetable/ColorPickerTableViewCell.h"
#include "ui/TableView.h"
#include "ui/TextField.h"
#include "ui/ViewController.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cd {
class Context;
class Coordinator;
} // namespace cd
namespace ns {
struct Notification;
}
namespace ui {
class DatePicker;
class ImageView;
} // namespace ui
class ClassTime;
class Course;
class CourseClass;
class PMSwitch;
class Veltrane;

// The form in which a course is created or changed: its name, its weekly classes, the alert switch,
// a note, the advanced options (repeat, start and end date) and its colour. It edits in a context of
// its own on the store's coordinator, so nothing reaches the store before Save; while it lives it
// counts as an open editor.
class CourseEditViewController : public ui::ViewController,
                                 public ui::TableViewDataSource,
                                 public ui::TableViewDelegate,
                                 public ui::TextFieldDelegate,
                                 public QVPickerViewDataSource,
                                 public QVPickerViewDelegate,
                                 public ColorPickerDelegate {
public:
    static constexpr const char* ErrorDomain = "Veltrane Domain";
    static constexpr int64_t ErrorCodeInvalidValues = 300;
    // The weekday values that exist only in the form.
    static constexpr int Workdays = 7;
    static constexpr int Everyday = 8;
    static constexpr int BeginRows = 193;
    static constexpr int DurationRows = 91;
    static constexpr int RepeatRows = 11;
    static constexpr double PickerHeight = 216;
    // How far the pictures behind the wheels and the date picker reach above them.
    static constexpr double WheelsDressOverhang = 10;
    static constexpr double DatePickerDressOverhang = 5;

    // `course` belongs to the main context, or is null for a new course.
    CourseEditViewController(std::shared_ptr<Course>, std::shared_ptr<cd::Coordinator>);
    ~CourseEditViewController() override;

    // 06:00 on the day every class time is placed on.
    static ns::Date baseTime();
    // The wheel rows that show a class time (weekday, begin, duration), each brought into its wheel:
    // a time from elsewhere (an imported class at 05:00) shows at the nearest row.
    static std::array<int, 3> pickerRowsForTime(int dayOfWeek, ns::Date beginAt, ns::Date endAt);

    void saveChanges();
    void discardChanges();
    ns::ErrorOr<void> validateValues();
    // Brings the name's row into sight and edits the name.
    void editName();
    void addClass();
    void switchValueChanged(PMSwitch&);
    void datePickerValueChanged();
    void didSelectColorWithInfo(const std::optional<std::string>&) override;
    void keyboardWillShow(const ns::Notification&);
    void keyboardWillHide(const ns::Notification&);

    const std::shared_ptr<cd::Context>& sessionContext() const { return m_sessionContext; }
    const std::shared_ptr<Course>& course() const { return m_course; }
    const std::vector<std::shared_ptr<CourseClass>>& classes() const { return m_classes; }
    const std::vector<std::string>& weekdays() const { return m_weekdays; }
    const std::string& name() const { return m_name; }
    const std::string& note() const { return m_note; }
    std::optional<ns::Date> startDate() const { return m_startDate; }
    std::optional<ns::Date> endDate() const { return m_endDate; }
    int repeats() const { return m_repeats; }
    bool shouldAlert() const { return m_shouldAlert; }
    bool isAdvanced() const { return m_advanced; }
    const std::shared_ptr<ui::TableView>& tableView() const { return m_tableView; }
    const std::shared_ptr<QVPickerView>& pickerView() const { return m_pickerView; }
    const std::shared_ptr<ui::DatePicker>& datePicker() const { return m_datePicker; }
    const std::shared_ptr<PMSwitch>& alertSwitch() const { return m_alertSwitch; }
    const std::shared_ptr<PMSwitch>& advanceSwitch() const { return m_advanceSwitch; }
    const std::shared_ptr<ui::TextField>& nameTextField() const { return m_nameTextField; }
    const std::shared_ptr<ui::TextField>& noteTextField() const { return m_noteTextField; }

    // Table.
    int numberOfSections(ui::TableView&) override;
    int numberOfRows(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath) override;
    bool canEditRow(ui::TableView&, ui::IndexPath) override;
    void commitEditingStyle(ui::TableView&, ui::TableViewCellEditingStyle, ui::IndexPath) override;
    bool commitsEditing(ui::TableView&) override { return true; }
    std::optional<double> heightForRow(ui::TableView&, ui::IndexPath) override;
    std::optional<ui::IndexPath> willSelectRow(ui::TableView&, ui::IndexPath) override;
    void didSelectRow(ui::TableView&, ui::IndexPath) override;
    std::optional<ui::TableViewCellEditingStyle> editingStyleForRow(ui::TableView&, ui::IndexPath) override;

    // Text fields.
    bool textFieldShouldBeginEditing(ui::TextField&) override;
    void textFieldDidBeginEditing(ui::TextField&) override;
    bool textFieldShouldEndEditing(ui::TextField&) override;
    void textFieldDidEndEditing(ui::TextField&) override;
    bool textFieldShouldClear(ui::TextField&) override;
    bool textFieldShouldReturn(ui::TextField&) override;

    // Wheel picker.
    int numberOfComponentsInPickerView(QVPickerView&) override;
    int numberOfRowsInComponent(QVPickerView&, int component) override;
    std::optional<std::string> titleForRow(QVPickerView&, int row, int component) override;
    std::optional<double> rowHeightForComponent(QVPickerView&, int) override { return 40; }
    void didSelectRow(QVPickerView&, int row, int component) override;

    bool shouldAutorotateToInterfaceOrientation(ui::InterfaceOrientation) override;
    unsigned supportedInterfaceOrientations() override;
    std::string className() const override { return "CourseEditViewController"; }

protected:
    void didCreate() override;
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

private:
    int classCount() const { return int(m_classes.size()); }
    std::string classRowText(const CourseClass&) const;
    std::string repeatText(int repeats) const;
    void handleSelection(ui::IndexPath);
    void selectAndHandle(ui::IndexPath, bool animated, ui::TableViewScrollPosition);
    void resignTextFields();
    void showWheelPicker(bool shown);
    void showDatePicker(bool shown);
    void fitTableAbovePicker();
    void setAdvanced(bool on, bool fromSwitch);
    void reloadSelectedRow();
    void clearDate(bool start);
    void showAlert(const std::string& message);
    void dismissEditor();

    std::shared_ptr<cd::Coordinator> m_coordinator;
    std::shared_ptr<Course> m_mainCourse;
    // The timetable (of the main context) the course belongs in: its own when it is edited, the
    // current one at opening when it is new; null for the default timetable. Whatever becomes
    // current while the form is open (a timetable received meanwhile) does not take the course.
    std::shared_ptr<Veltrane> m_mainTimetable;
    std::shared_ptr<cd::Context> m_sessionContext;
    std::shared_ptr<Course> m_course;
    std::vector<std::shared_ptr<CourseClass>> m_classes;
    std::vector<std::string> m_weekdays;
    std::string m_name;
    std::string m_note;
    std::optional<ns::Date> m_startDate;
    std::optional<ns::Date> m_endDate;
    int m_repeats { 1 };
    bool m_shouldAlert { false };
    bool m_advanced { false };
    bool m_dismissing { false };
    ns::DateFormatter m_dateFormatter;
    ns::DateFormatter m_timeFormatter;

    std::shared_ptr<ui::TableView> m_tableView;
    std::shared_ptr<QVPickerView> m_pickerView;
    std::shared_ptr<ui::DatePicker> m_datePicker;
    std::shared_ptr<ui::ImageView> m_datePickerBackgroundView;
    std::shared_ptr<PMSwitch> m_alertSwitch;
    std::shared_ptr<PMSwitch> m_advanceSwitch;
    std::shared_ptr<ui::TextField> m_nameTextField;
    std::shared_ptr<ui::TextField> m_noteTextField;
    std::shared_ptr<ui::TextField> m_startDateTextField;
    std::shared_ptr<ui::TextField> m_endDateTextField;
};
